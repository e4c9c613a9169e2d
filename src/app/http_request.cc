#include "app/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

enum class Line { kOk, kEnd, kTooLong };

// One line without its line end (CRLF, or a bare LF), at most max bytes.
Line ReadLine(RequestSource& in, Clock::time_point deadline, size_t max, std::string* line) {
  line->clear();
  for (;;) {
    if (!in.Fill(deadline)) return Line::kEnd;
    std::string_view buffered = in.Buffered();
    size_t lf = buffered.find('\n');
    size_t n = lf == std::string_view::npos ? buffered.size() : lf;
    if (line->size() + n > max) return Line::kTooLong;
    line->append(buffered.substr(0, n));
    if (lf == std::string_view::npos) {
      in.Take(n);
      continue;
    }
    in.Take(n + 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return Line::kOk;
  }
}

// Appends exactly n bytes to out. False when the peer ends or is too slow.
bool ReadExact(RequestSource& in, size_t n, Clock::time_point deadline, std::string* out) {
  while (n > 0) {
    if (!in.Fill(deadline)) return false;
    std::string_view buffered = in.Buffered();
    size_t take = std::min(n, buffered.size());
    out->append(buffered.substr(0, take));
    in.Take(take);
    n -= take;
  }
  return true;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);  // strchr finds the NUL
}
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}
// No control characters but horizontal tab, as a header value or target may hold.
bool IsFieldText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}
bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The refusal for a read that did not complete: the peer went away, or was
// too slow.
Refusal Incomplete(const RequestSource& conn) {
  if (conn.timedOut()) return {408, "request not received in time"};
  return {};
}

// Calls fn with each element of a comma-separated list (RFC 9110, 5.6.1),
// without the white space around it; empty elements are skipped.
template <typename Fn>
void ForEachElement(std::string_view list, Fn fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view one = TrimOWS(list.substr(0, comma));
    if (!one.empty()) fn(one);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target into *path: the target up to its query or
// fragment, each percent-escape of two hex digits decoded ("/local/%73tatus"
// is "/local/status"). A '%' without two hex digits after it stands for itself.
void DecodePath(std::string_view target, std::string* path) {
  target = target.substr(0, target.find_first_of("?#"));
  path->clear();
  for (size_t i = 0; i < target.size(); ++i) {
    const int hi = i + 2 < target.size() && target[i] == '%' ? HexDigit(target[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigit(target[i + 2]) : -1;
    if (lo >= 0) {
      *path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *path += target[i];
    }
  }
}

// Splits a request line into its method, target and version, each checked: one
// space between them, a token for the method, a target without white space or
// control characters, HTTP/1.1 or HTTP/1.0. False when the line is malformed.
bool SplitRequestLine(std::string_view line, IncomingRequest* req) {
  constexpr size_t npos = std::string_view::npos;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == npos ? npos : line.find(' ', sp1 + 1);
  if (sp2 == npos || line.find(' ', sp2 + 1) != npos) return false;
  req->method.assign(line.substr(0, sp1));
  req->target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->version.assign(line.substr(sp2 + 1));
  return IsToken(req->method) && !req->target.empty() && IsFieldText(req->target) &&
         req->target.find('\t') == std::string::npos &&
         (req->version == "HTTP/1.1" || req->version == "HTTP/1.0");
}

// Reads the request line into req. Empty lines before it are skipped (a client
// may send a line end after a body), but not many of them.
std::optional<Refusal> ReadRequestLine(RequestSource& conn, Clock::time_point deadline,
                                       size_t* headBytes, IncomingRequest* req) {
  std::string line;
  for (int blank = 0;; ++blank) {
    Line got = ReadLine(conn, deadline, kMaxRequestLine, &line);
    if (got == Line::kEnd) return Incomplete(conn);
    *headBytes += line.size() + 2;
    if (got == Line::kTooLong) return Refusal{431, "request line too long"};
    if (!line.empty()) break;
    if (blank == 4) return Refusal{400, "malformed request line"};
  }
  if (!SplitRequestLine(line, req)) return Refusal{400, "malformed request line"};
  DecodePath(req->target, &req->path);
  return std::nullopt;
}

// Reads a request's header lines (or a chunked body's trailer lines) up to
// the empty line, within the head's bounds.
std::optional<Refusal> ReadFields(RequestSource& conn, Clock::time_point deadline,
                                  size_t* headBytes, int* lines,
                                  std::vector<std::pair<std::string, std::string>>* fields) {
  std::string line;
  for (;;) {
    Line got = ReadLine(conn, deadline, kMaxRequestLine, &line);
    if (got == Line::kEnd) return Incomplete(conn);
    *headBytes += line.size() + 2;
    if (got == Line::kTooLong || *headBytes > kMaxRequestHead) {
      return Refusal{431, "request head too large"};
    }
    if (line.empty()) return std::nullopt;
    if (++*lines > kMaxRequestHeaderLines) return Refusal{431, "too many header lines"};
    // A line folded onto the previous one, a name with white space before the
    // colon, and stray control characters are each read differently by
    // different parsers: refused.
    size_t colon = line.find(':');
    if (colon == std::string::npos || !IsToken(std::string_view(line).substr(0, colon))) {
      return Refusal{400, "malformed header line"};
    }
    std::string_view value = TrimOWS(std::string_view(line).substr(colon + 1));
    if (!IsFieldText(value)) return Refusal{400, "malformed header line"};
    if (fields != nullptr) fields->emplace_back(line.substr(0, colon), std::string(value));
  }
}

// What a request's header fields say about its body and its connection.
struct Framing {
  std::optional<size_t> length;      // Content-Length
  bool hasCodings = false;           // Transfer-Encoding was sent ...
  std::vector<std::string> codings;  // ... with these codings, in order
  bool chunked = false;              // the body is chunked (set by CheckFraming)
  bool expectContinue = false;
  int hosts = 0;
  bool close = false, keepAlive = false;  // the options of Connection
};

// Adds a Content-Length value to *length: digits only, and equal to any
// earlier one.
std::optional<Refusal> AddLength(std::string_view value, std::optional<size_t>* length) {
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Refusal{400, "malformed Content-Length"};
  }
  // Lengths beyond the bound are all alike: the request is refused.
  size_t n = value.size() > 12 ? kMaxRequestBody + 1 : std::stoull(std::string(value));
  if (*length && **length != n) return Refusal{400, "conflicting Content-Length headers"};
  *length = n;
  return std::nullopt;
}

// Gathers the framing from the header fields, refusing a malformed length.
std::optional<Refusal> ScanFields(const IncomingRequest& req, Framing* f) {
  for (const auto& [name, value] : req.headers) {
    if (EqualsFold(name, "Content-Length")) {
      if (auto r = AddLength(value, &f->length)) return r;
    } else if (EqualsFold(name, "Transfer-Encoding")) {
      f->hasCodings = true;
      ForEachElement(value, [f](std::string_view coding) { f->codings.emplace_back(coding); });
    } else if (EqualsFold(name, "Host")) {
      ++f->hosts;
    } else if (EqualsFold(name, "Expect")) {
      f->expectContinue = EqualsFold(value, "100-continue");
    } else if (EqualsFold(name, "Connection")) {
      ForEachElement(value, [f](std::string_view option) {
        f->close = f->close || EqualsFold(option, "close");
        f->keepAlive = f->keepAlive || EqualsFold(option, "keep-alive");
      });
    }
  }
  return std::nullopt;
}

// Refuses a second Host, framing that parsers could read differently and a
// length over the bound; sets f->chunked.
std::optional<Refusal> CheckFraming(Framing* f) {
  if (f->hosts > 1) return Refusal{400, "more than one Host header"};
  if (f->hasCodings) {
    const std::vector<std::string>& codings = f->codings;
    if (f->length) return Refusal{400, "both Content-Length and Transfer-Encoding"};
    if (codings.empty() || !EqualsFold(codings.back(), "chunked")) {
      return Refusal{400, "Transfer-Encoding must end in chunked"};
    }
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (EqualsFold(codings[i], "chunked")) return Refusal{400, "chunked applied twice"};
    }
    if (codings.size() > 1) return Refusal{501, "transfer coding not supported"};
    f->chunked = true;
  }
  if (f->length && *f->length > kMaxRequestBody) return Refusal{413, "request body too large"};
  return std::nullopt;
}

// Reads a chunk's size line into *size. Chunk lines count against the body's
// bound too (*framing), so that a body of tiny chunks cannot take unbounded
// work. *line is the caller's, for its memory.
std::optional<Refusal> ReadChunkSize(RequestSource& conn, Clock::time_point deadline,
                                     std::string* line, size_t* framing, size_t* size) {
  Line got = ReadLine(conn, deadline, 1024, line);
  if (got == Line::kEnd) return Incomplete(conn);
  if (got == Line::kTooLong) return Refusal{400, "malformed chunk"};
  *framing += line->size() + 4;
  std::string_view size_text = TrimOWS(std::string_view(*line).substr(0, line->find(';')));
  if (size_text.empty() || !IsFieldText(*line) ||
      !std::all_of(size_text.begin(), size_text.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return Refusal{400, "malformed chunk"};
  }
  size_t digits = size_text.find_first_not_of('0');
  *size = 0;
  if (digits != std::string_view::npos) {
    if (size_text.size() - digits > 8) return Refusal{413, "request body too large"};
    *size = std::stoul(std::string(size_text.substr(digits)), nullptr, 16);
  }
  return std::nullopt;
}

// Appends a chunked body's chunks to *body, up to the last chunk; its trailer
// lines are left to be read.
std::optional<Refusal> ReadChunks(RequestSource& conn, Clock::time_point deadline,
                                  std::string* body) {
  std::string line;
  size_t framing = 0;
  for (;;) {
    size_t size;
    if (auto r = ReadChunkSize(conn, deadline, &line, &framing, &size)) return r;
    if (size == 0) return std::nullopt;
    if (body->size() + size > kMaxRequestBody || framing > kMaxRequestBody) {
      return Refusal{413, "request body too large"};
    }
    if (!ReadExact(conn, size, deadline, body)) return Incomplete(conn);
    Line got = ReadLine(conn, deadline, 1, &line);
    if (got == Line::kEnd) return Incomplete(conn);
    if (got == Line::kTooLong || !line.empty()) return Refusal{400, "malformed chunk"};
  }
}

// Reads the body that the framing announces into *body, and a chunked body's
// trailer lines, which count against the head's bounds. A client that waits
// for "100 Continue" before it sends a body is sent one first.
std::optional<Refusal> ReadBody(RequestSource& conn, Clock::time_point deadline, const Framing& f,
                                size_t* headBytes, int* lines, std::string* body) {
  if (f.expectContinue && (f.chunked || f.length.value_or(0) > 0)) {
    if (!conn.SendNow("HTTP/1.1 100 Continue\r\n\r\n")) return Refusal{};
  }
  if (f.length) {
    body->reserve(*f.length);
    if (!ReadExact(conn, *f.length, deadline, body)) return Incomplete(conn);
  } else if (f.chunked) {
    if (auto r = ReadChunks(conn, deadline, body)) return r;
    return ReadFields(conn, deadline, headBytes, lines, nullptr);
  }
  return std::nullopt;
}

}  // namespace

std::string_view IncomingRequest::Header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (!value.empty() && EqualsFold(n, name)) return value;
  }
  return {};
}

// Reads one whole request, head and body, off the connection, step by step:
// the request line, the header lines, the framing they announce (refused where
// two HTTP parsers could read it differently, as RFC 9112, 6.3, asks), and the
// body. The whole request shares one deadline and one bound on the head.
std::optional<Refusal> ReadRequest(RequestSource& conn, IncomingRequest* req) {
  req->headers.clear();
  req->body.clear();
  const Clock::time_point deadline = Clock::now() + kRequestTime;
  size_t headBytes = 0;
  int lines = 0;
  if (auto r = ReadRequestLine(conn, deadline, &headBytes, req)) return r;
  if (auto r = ReadFields(conn, deadline, &headBytes, &lines, &req->headers)) return r;
  Framing framing;
  if (auto r = ScanFields(*req, &framing)) return r;
  if (auto r = CheckFraming(&framing)) return r;
  req->keepAlive = !framing.close && (req->version == "HTTP/1.1" || framing.keepAlive);
  return ReadBody(conn, deadline, framing, &headBytes, &lines, &req->body);
}

}  // namespace quenvar
