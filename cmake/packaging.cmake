# What a Linux installation holds, and the Debian package that carries it:
#   /opt/quenvar-client/quenvar              the program
#   /opt/quenvar-client/sing-box             the core it runs
#   /opt/quenvar-client/resources/*.srs      the rule sets (where the program looks for them)
#   /opt/quenvar-client/libexec/             the desktop entry's launcher and its root half
#   /usr/bin/quenvar                         -> /opt/quenvar-client/quenvar
#   /usr/share/applications/quenvar.desktop  starts it with administrator rights, opens the page
#   /usr/share/polkit-1/actions/...          what the password prompt says it is for
#   /usr/share/icons/hicolor/scalable/apps/quenvar.svg   the icon of both
#   /lib/systemd/system/quenvar@.service     the client as a service for one user (not enabled)
#   /usr/share/man/man1/quenvar.1.gz         the manual page
#   /usr/share/doc/quenvar-client/           copyright (every licence), changelog.gz
# `cmake --install BUILD` lays this out (DESTDIR=... for a staging root); `cpack` in BUILD makes
# quenvar-client_<version>_<arch>.deb.

set(QUENVAR_INSTALL_CORE "" CACHE FILEPATH
    "The sing-box core installed beside the program (the Linux build of scripts/setup)")
set(QUENVAR_RULESETS_DIR "" CACHE PATH
    "A folder of compiled rule sets (.srs) shipped with the program")
set(QUENVAR_PACKAGE_MAINTAINER "Quenvar <support@quenvar.io>" CACHE STRING
    "Maintainer field of the Debian package")

set(QUENVAR_INSTALL_DIR /opt/quenvar-client)
set(QUENVAR_POLKIT_ACTION io.quenvar.desktop.run)

# The rule sets are checked when the build is configured, not when a user's tunnel fails: the
# program takes a folder as its rule-set folder only when geoip-ru.srs is in it, and the core
# refuses a file that is not a compiled rule set (those begin with "SRS").
set(QUENVAR_RULESET_FILES "")
if(QUENVAR_RULESETS_DIR)
  if(NOT IS_DIRECTORY "${QUENVAR_RULESETS_DIR}")
    message(FATAL_ERROR "QUENVAR_RULESETS_DIR: ${QUENVAR_RULESETS_DIR} is not a folder")
  endif()
  file(GLOB QUENVAR_RULESET_FILES CONFIGURE_DEPENDS "${QUENVAR_RULESETS_DIR}/*.srs")
  if(NOT EXISTS "${QUENVAR_RULESETS_DIR}/geoip-ru.srs")
    message(FATAL_ERROR "QUENVAR_RULESETS_DIR: ${QUENVAR_RULESETS_DIR} has no geoip-ru.srs; "
                        "the program uses a rule-set folder only when that file is in it")
  endif()
  foreach(srs IN LISTS QUENVAR_RULESET_FILES)
    file(READ "${srs}" magic LIMIT 3 HEX)
    if(NOT magic STREQUAL "535253")
      message(FATAL_ERROR "QUENVAR_RULESETS_DIR: ${srs} is not a compiled rule set "
                          "(make one with `sing-box rule-set compile`)")
    endif()
  endforeach()
endif()

if(APPLE)
  # The macOS build ships as Quenvar.app, which scripts/package assembles.
  return()
endif()

install(TARGETS quenvar RUNTIME DESTINATION ${QUENVAR_INSTALL_DIR})
if(QUENVAR_INSTALL_CORE)
  install(PROGRAMS "${QUENVAR_INSTALL_CORE}" DESTINATION ${QUENVAR_INSTALL_DIR} RENAME sing-box)
else()
  install(CODE "message(FATAL_ERROR \"No core to install: configure with -DQUENVAR_INSTALL_CORE=PATH \"
                  \"(the path that scripts/setup --singbox-path linux-amd64 prints)\")")
endif()
install(DIRECTORY DESTINATION ${QUENVAR_INSTALL_DIR}/resources)
if(QUENVAR_RULESET_FILES)
  install(FILES ${QUENVAR_RULESET_FILES} DESTINATION ${QUENVAR_INSTALL_DIR}/resources)
endif()

set(linux_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
install(PROGRAMS ${linux_dir}/quenvar-open ${linux_dir}/quenvar-elevated
        DESTINATION ${QUENVAR_INSTALL_DIR}/libexec)
install(FILES ${linux_dir}/quenvar.desktop DESTINATION /usr/share/applications)
install(FILES ${linux_dir}/${QUENVAR_POLKIT_ACTION}.policy
        DESTINATION /usr/share/polkit-1/actions)

install(FILES ${linux_dir}/quenvar.svg DESTINATION /usr/share/icons/hicolor/scalable/apps)
# Debian 12's place for units (dh_installsystemd's): /usr/lib/systemd/system only from Debian 13.
install(FILES ${linux_dir}/quenvar@.service DESTINATION /lib/systemd/system)
install(FILES ${linux_dir}/quenvar-client.lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME quenvar-client)

# The changelog's newest entry is this version: a version raised without an entry stops here.
file(STRINGS ${linux_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quenvar-client \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/linux/changelog: its first line is not an entry's: ${changelog_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/linux/changelog: the newest entry is ${CMAKE_MATCH_1}, the "
                      "version is ${PROJECT_VERSION}: add an entry for it")
endif()

# The copyright file names the versions of what the package carries, read where they are pinned.
function(quenvar_pinned out file variable)
  file(STRINGS ${file} line REGEX "^(readonly )?${variable}=")
  if(NOT line MATCHES "^(readonly )?${variable}=(.+)$")
    message(FATAL_ERROR "${file}: no ${variable}=")
  endif()
  set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()
quenvar_pinned(QUENVAR_CORE_VERSION ${CMAKE_SOURCE_DIR}/scripts/setup SINGBOX_VERSION)
quenvar_pinned(QUENVAR_CORE_TAGS ${CMAKE_SOURCE_DIR}/scripts/setup SINGBOX_TAGS)
quenvar_pinned(QUENVAR_GEOIP_PACKAGE ${CMAKE_SOURCE_DIR}/scripts/geoip-rulesets GEOIP_PACKAGE)
quenvar_pinned(QUENVAR_GEOIP_VERSION ${CMAKE_SOURCE_DIR}/scripts/geoip-rulesets GEOIP_VERSION)
file(READ ${linux_dir}/copyright.in copyright)
foreach(token QUENVAR_PACKAGE_MAINTAINER QUENVAR_CORE_VERSION QUENVAR_CORE_TAGS
              QUENVAR_GEOIP_PACKAGE QUENVAR_GEOIP_VERSION)
  string(REPLACE "@${token}@" "${${token}}" copyright "${copyright}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright "${copyright}")
file(READ ${linux_dir}/quenvar.1 manual)
string(REPLACE "@QUENVAR_VERSION@" "${PROJECT_VERSION}" manual "${manual}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/quenvar.1 "${manual}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${linux_dir}/copyright.in ${linux_dir}/quenvar.1 ${linux_dir}/changelog
             ${CMAKE_SOURCE_DIR}/scripts/setup ${CMAKE_SOURCE_DIR}/scripts/geoip-rulesets)
set(doc_dir /usr/share/doc/quenvar-client)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${doc_dir})

# Compressed as Debian's tools do (-9, no name or time in the header, so the same bytes each time).
set(gzipped "")
foreach(pair "${linux_dir}/changelog:changelog.gz"
             "${CMAKE_BINARY_DIR}/packaging/quenvar.1:quenvar.1.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${target}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" - ${source} ${CMAKE_BINARY_DIR}/packaging/${target}
    DEPENDS ${source} VERBATIM)
  list(APPEND gzipped ${CMAKE_BINARY_DIR}/packaging/${target})
endforeach()
add_custom_target(quenvar_package_docs ALL DEPENDS ${gzipped})
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir})
install(FILES ${CMAKE_BINARY_DIR}/packaging/quenvar.1.gz DESTINATION /usr/share/man/man1)

# /usr/bin/quenvar is a link, so that `sudo quenvar` runs the installed program itself. It is
# absolute, as Debian's policy asks of a link from one top-level directory to another (lintian
# refuses a relative one). CPack sums the sizes of what it packs through links, so the package's
# Installed-Size counts the program of an installed package on the build machine: packages are
# built where none is installed (scripts/test builds them before its .deb test installs one).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ${QUENVAR_INSTALL_DIR}/quenvar ${CMAKE_BINARY_DIR}/packaging/quenvar SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quenvar DESTINATION /usr/bin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenvar-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quenvar Desktop, the client of the Quenvar VPN service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "One process without a window: it serves a control page at\n"
    "http://127.0.0.1:18923, binds the computer to the user's account and runs\n"
    "the sing-box core, which raises a TUN tunnel. It needs administrator rights;\n"
    "the desktop entry asks for them and opens the page.")
set(CPACK_PACKAGE_CONTACT "${QUENVAR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links (libcurl, libssl, the C++ runtime) are read off the binary by
# dpkg-shlibdeps and added to these; the system's certificates are what its TLS trusts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# nftables holds the block that keeps traffic inside the VPN.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, nftables")
# prerm stops a running Quenvar (and on removal a block left behind); preinst, the same script,
# does so on an upgrade from a package whose prerm did not; after an upgrade postinst starts
# again what was stopped; postrm tells systemd that the unit is gone.
configure_file(${linux_dir}/prerm ${CMAKE_BINARY_DIR}/packaging/preinst COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/preinst ${linux_dir}/prerm
    ${linux_dir}/postinst ${linux_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The desktop entry asks for the password with pkexec and opens the page with xdg-open; from a
# terminal, `sudo quenvar` needs neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec | policykit-1, xdg-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
