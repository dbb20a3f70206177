# The Debian package, built by CPack (`make package`, preset "package"). Its files form the
# component "deb", left out of a plain `cmake --install`: the programs, the manual pages
# compressed, the files of packaging/ (systemd units, tmpfiles entry, the policy and logrotate
# configuration files, the cron example, the user's README, the changelog), and in
# usr/share/doc/tollack the documents the manual pages name and the copyright. The preset
# builds at -O2, as Debian does: at -O3 g++ 12 warns falsely inside std::string, and warnings fail.

set(TOLLACK_MAINTAINER "tollack developers <tollack@example.org>")

# tollack's banner and the manual pages' title lines name the version too: all must be project()'s.
string(REPLACE "." "\\." version_re "${PROJECT_VERSION}")
file(STRINGS ${PROJECT_SOURCE_DIR}/driver/purge.cc banner REGEX "Tollack Ostrel Message Base V")
if(NOT banner MATCHES "\"Tollack Ostrel Message Base V${version_re}\\\\n\"")
  message(FATAL_ERROR "the banner in driver/purge.cc does not name version ${PROJECT_VERSION}")
endif()
foreach(page tollack idxtool)
  file(STRINGS ${PROJECT_SOURCE_DIR}/docs/${page}.1 title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"tollack ${version_re}\"")
    message(FATAL_ERROR "the .TH line of docs/${page}.1 does not name version ${PROJECT_VERSION}")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/driver/purge.cc ${PROJECT_SOURCE_DIR}/docs/tollack.1
  ${PROJECT_SOURCE_DIR}/docs/idxtool.1 ${PROJECT_SOURCE_DIR}/LICENSE)

set(deb_dir ${CMAKE_BINARY_DIR}/deb)

# The copyright file in the machine-readable format, its terms taken from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright ([^\n]*)" unused "${license}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission" start)
string(SUBSTRING "${license}" ${start} -1 terms)
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
set(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tollack
Upstream-Contact: ${TOLLACK_MAINTAINER}

Files: *
Copyright: ${holder}
License: Expat
 ${terms}
")
file(CONFIGURE OUTPUT ${deb_dir}/copyright CONTENT "@text@" @ONLY)

# The changelog, in Debian's format, is packaging/changelog; its latest entry must name the
# version. A native package (no separate upstream) installs it as changelog.gz.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^tollack \\(${version_re}\\) ")
  message(FATAL_ERROR "the latest entry of packaging/changelog does not name version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)

# Compressed at build time, without name or time stamp, so that the package is reproducible:
# the manual pages, the changelog, and the documents of usr/share/doc/tollack (the user's
# README of packaging/, not the developers' one).
set(deb_compressed)
foreach(pair "docs/tollack.1=tollack.1" "docs/idxtool.1=idxtool.1" "packaging/changelog=changelog"
    "packaging/README.md=README.md" "docs/file-format.md=file-format.md"
    "docs/security.md=security.md")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 plain)
  add_custom_command(OUTPUT ${deb_dir}/${plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${deb_dir}/${plain}
    COMMAND gzip -9nf ${deb_dir}/${plain}
    DEPENDS ${source}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    VERBATIM)
  list(APPEND deb_compressed ${deb_dir}/${plain}.gz)
endforeach()
add_custom_target(tollack_deb_files ALL DEPENDS ${deb_compressed})

# Paths in the package are given from its root (CPACK_PACKAGING_INSTALL_PREFIX is /).
set(pkg ${PROJECT_SOURCE_DIR}/packaging)
install(TARGETS tollack idxtool RUNTIME DESTINATION usr/bin COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/tollack.1.gz ${deb_dir}/idxtool.1.gz
  DESTINATION usr/share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/README.md.gz ${deb_dir}/file-format.md.gz ${deb_dir}/security.md.gz
  ${deb_dir}/copyright ${deb_dir}/changelog.gz
  DESTINATION usr/share/doc/tollack COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${pkg}/tollack.cron
  DESTINATION usr/share/doc/tollack/examples COMPONENT deb EXCLUDE_FROM_ALL)
# The units where Debian's systemd and debhelper put them; none is enabled by the package.
install(FILES ${pkg}/tollack@.service ${pkg}/tollack@.timer
  DESTINATION usr/lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${pkg}/tollack.tmpfiles RENAME tollack.conf
  DESTINATION usr/lib/tmpfiles.d COMPONENT deb EXCLUDE_FROM_ALL)
# The configuration files, each listed in packaging/conffiles.
install(FILES ${pkg}/policy DESTINATION etc/tollack COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${pkg}/logrotate RENAME tollack
  DESTINATION etc/logrotate.d COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tollack)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOLLACK_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "purge dead threads from a bulletin board's message base")
set(CPACK_PACKAGE_DESCRIPTION "\
tollack, run in the directory that holds a message base, deletes from its
B-tree index msgbase.idx every thread last updated before a cutoff (90 days
ago unless told otherwise). The message records are only read; the index is
purged on a copy that replaces it atomically, and a dry run shows the effect
without changing anything.

A systemd timer template, enabled per base, runs the purge daily under a
sandbox with a retention policy in /etc/tollack/policy and a log in
/var/log/tollack.log.

idxtool creates, loads, dumps, checks, packs, recovers and describes these
index files, and writes sample message bases.")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tollack;deb;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/conffiles)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the shared libraries the programs link to, with their versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
