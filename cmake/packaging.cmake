# The Debian package, made by CPack from the install rules:
#   cpack -G DEB        (in the build tree) -> kuv_<version>_amd64.deb
# It installs /usr/lib/cgi-bin/kuv.cgi, /usr/bin/kuv-check and the docs with
# the sample index file in /usr/share/doc/kuv, and the systemd units of the
# FastCGI workers, disabled. Its postinst (deb/postinst)
# sets up /usr/lib/kuv_index/kuv.idx from the sample on a first install,
# for the web server's user alone; the package holds no index file, so
# removing it never takes one away. Both programs are static, so the
# package depends on nothing.

# kuv-check is linked statically as kuv.cgi is: the package then needs no
# shared library at all (and a checker copied to another host still runs).
if(NOT KUV_SANITIZE)
  target_link_options(kuv-check PRIVATE -static)
endif()

set(KUV_MAINTAINER "kuv.cgi maintainers <maintainers@users.noreply.c-seed-d3b931cd.example>")
set(kuv_deb ${CMAKE_CURRENT_LIST_DIR}/deb)
set(kuv_doc_build ${CMAKE_BINARY_DIR}/doc)

# README.md as installed: in the doc directory the documents lie beside it,
# not in docs/, so its links drop that folder.
file(READ ${CMAKE_SOURCE_DIR}/README.md kuv_readme)
string(REPLACE "](docs/" "](" kuv_readme "${kuv_readme}")
file(WRITE ${kuv_doc_build}/README.md "${kuv_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md)

# The copyright file: the program's own notice, then the fonts' licences.
file(READ ${kuv_deb}/copyright.head kuv_copyright)
file(READ ${CMAKE_SOURCE_DIR}/tools/font-licences.txt kuv_font_licences)
file(WRITE ${kuv_doc_build}/copyright "${kuv_copyright}${kuv_font_licences}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${kuv_deb}/copyright.head ${CMAKE_SOURCE_DIR}/tools/font-licences.txt)

# A native package's changelog and kuv-check's manual page, compressed as
# Debian wants them (gzip -9n: no name or time stamp inside, so the same
# sources give the same package); uncompressed where there is no gzip.
configure_file(${kuv_deb}/changelog.in ${kuv_doc_build}/changelog @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/docs/kuv-check.1 ${kuv_doc_build}/kuv-check.1 COPYONLY)
find_program(KUV_GZIP gzip)
set(kuv_changelog ${kuv_doc_build}/changelog)
set(kuv_manual ${kuv_doc_build}/kuv-check.1)
if(KUV_GZIP)
  foreach(file IN ITEMS kuv_changelog kuv_manual)
    execute_process(COMMAND ${KUV_GZIP} -9nf ${${file}} RESULT_VARIABLE kuv_gzip_result)
    if(NOT kuv_gzip_result EQUAL 0)
      message(FATAL_ERROR "gzip -9n ${${file}} failed")
    endif()
    set(${file} ${${file}}.gz)
  endforeach()
endif()

install(FILES ${kuv_doc_build}/README.md ${kuv_doc_build}/copyright ${kuv_changelog}
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES ${kuv_manual} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
# The FastCGI units (deb/kuv-fastcgi.*), for systemd to find and the site
# owner to enable: nothing enables them. The service names the installed
# program, so it is written at install time, for the prefix installed to.
install(FILES ${kuv_deb}/kuv-fastcgi.socket DESTINATION lib/systemd/system)
install(CODE "
  set(KUV_CGI_DIR \"\${CMAKE_INSTALL_PREFIX}/${KUV_CGI_DIR}\")
  set(KUV_CGI \"\${KUV_CGI_DIR}/kuv.cgi\")
  set(KUV_INDEX_DIR \"\${CMAKE_INSTALL_PREFIX}/lib/kuv_index\")
  configure_file(\"${kuv_deb}/kuv-fastcgi.service.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kuv-fastcgi.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kuv-fastcgi.service\")")
# Why lintian may flag what the package does on purpose.
install(FILES ${kuv_deb}/lintian-overrides DESTINATION share/lintian/overrides RENAME kuv)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kuv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KUV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kuv_deb}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web access counter as a CGI program, answering with GIF pictures")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kuv.cgi counts the hits of web pages: a page embeds it as an image, each
request counts one hit in a per-site index file, and the answer is a GIF
picture of the count in one of four built-in digit fonts. Changed digits
can roll, as a GIF89a animation or as a server-push stream. Every failure
and report is a GIF picture of the message, so a page always gets an image.
.
The package installs the program in /usr/lib/cgi-bin, the index file
checker kuv-check, and the documentation with a commented sample index file
in /usr/share/doc/kuv. On a first install it sets up the index file
/usr/lib/kuv_index/kuv.idx from the sample, open to the web server's user
alone; it never overwrites or removes an index file.")
include(CPack)

# The package built, checked and installed into a scratch root, serving a
# hit under lighttpd. The package is made from a plain build: not from the
# sanitizer build, whose programs are linked dynamically.
if(BUILD_TESTING AND NOT KUV_SANITIZE)
  add_test(NAME install/package COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package_test.sh
    ${CMAKE_BINARY_DIR})
  set_tests_properties(install/package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
