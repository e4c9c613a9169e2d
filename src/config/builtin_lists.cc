#include "config/builtin_lists.h"

namespace quenvar {

const std::vector<std::string>& telegramCIDRs() {
  static const std::vector<std::string> list = {
      "149.154.160.0/20", "91.108.4.0/22",  "91.108.8.0/22",
      "91.108.12.0/22",   "91.108.16.0/22", "91.108.20.0/22",
      "91.108.56.0/22",   "91.105.192.0/23", "185.76.151.0/24",
  };
  return list;
}

const std::vector<std::string>& telegramDomains() {
  static const std::vector<std::string> list = {
      "telegram.org",      // web
      "t.me",              // short links
      "tdesktop.com",      // desktop client
      "telegra.ph",        // publishing
      "telesco.pe",        // video messages
      "tg.dev",            // second short domain
      "cdn-telegram.org",  // content delivery
  };
  return list;
}

const std::vector<std::string>& dohHosts() {
  static const std::vector<std::string> list = {
      "dns.google",                  // Google Public DNS
      "cloudflare-dns.com",          // Cloudflare
      "chrome.cloudflare-dns.com",   // Cloudflare, for Chrome
      "mozilla.cloudflare-dns.com",  // Cloudflare, for Firefox
      "dns.quad9.net",               // Quad9
      "doh.opendns.com",             // OpenDNS
      "dns.adguard-dns.com",         // AdGuard DNS
  };
  return list;
}

const std::vector<std::string>& publicResolverCIDRs() {
  static const std::vector<std::string> list = {
      "8.8.8.8/32", "8.8.4.4/32",  // Google Public DNS
      "1.1.1.1/32", "1.0.0.1/32",  // Cloudflare
  };
  return list;
}

const std::vector<std::string>& operatorDomains() {
  static const std::vector<std::string> list(settings::kOperatorDomains.begin(),
                                             settings::kOperatorDomains.end());
  return list;
}

const std::vector<std::string>& builtinRUDomains() {
  static const std::vector<std::string> list = {
      // Top-level labels: .ru, .su, .рф, .moscow, .tatar.
      "ru", "su", "xn--p1ai", "moscow", "tatar",
      // Marketplaces, with their static-content and technology domains.
      "wildberries.ru", "wb.ru", "wbbasket.ru", "wbstatic.net", "wbcontent.net", "wb.tech",
      "ozon.ru", "ozone.ru", "ozonusercontent.com", "ozon.tech",
      "avito.ru", "avito.st",
      // State services.
      "gosuslugi.ru", "gu-st.ru", "government.ru", "nalog.gov.ru", "mos.ru", "cbr.ru", "rzd.ru",
      // Banks.
      "sberbank.ru", "sber.ru", "sberbank.com", "sbrf.ru",
      "tinkoff.ru", "tbank.ru", "tcsbank.ru", "t-j.ru", "tinkoffinsurance.ru",
      "tbank-online.com",
      "vtb.ru", "vtb24.ru",
      "alfabank.ru", "alfabank.com",
      "gazprombank.ru", "raiffeisen.ru", "rshb.ru", "psbank.ru", "open.ru", "mkb.ru",
      "sovcombank.ru", "pochtabank.ru", "rosbank.ru", "homecredit.ru", "uralsib.ru",
      "akbars.ru", "bspb.ru", "unicreditbank.ru",
      // Payments: the Mir card system, then YooMoney and its merchant service.
      "nspk.ru", "mironline.ru", "privetmir.ru",
      "yoomoney.ru", "yookassa.ru",
      // Yandex: search, static content, cloud, food, taxi, film CDN, streaming.
      "yandex.ru", "ya.ru", "yandex.com", "yandex.net", "yandex.kz", "yastatic.net",
      "yandexcloud.net", "eda.yandex", "taxi.yandex", "kpcdn.net", "strm.yandex.ru",
      // Moscow's health records.
      "emias.info",
      // National messenger.
      "max.ru", "oneme.ru",
      // Online courses and a technology community.
      "stepik.org", "habr.com",
      // Music and video streaming.
      "rutube.ru", "ivi.ru", "okko.tv", "zvuk.com",
      // VK: the social network with its API and CDN, then mail, OK and Dzen.
      "vk.com", "vk.ru", "vkontakte.ru", "userapi.com", "vk-cdn.net", "vkuser.net",
      "vkuseraudio.net", "vkuservideo.net",
      "mail.ru", "ok.ru", "dzen.ru",
      // Telecom operators.
      "mts.ru", "megafon.ru", "beeline.ru", "tele2.ru", "rt.ru", "rostelecom.ru", "yota.ru",
      // DDoS protection and CDNs of national providers.
      "ddos-guard.net", "stormwall.pro", "qrator.net", "ngenix.net", "cdnvideo.ru",
      // Antivirus.
      "kaspersky.ru",
  };
  return list;
}

}  // namespace quenvar
