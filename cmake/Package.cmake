# Installation and the Debian package.
#
#   cmake --build BUILD --target package      (or scripts/package)
#
# gives corvane_<version>_amd64.deb: the service and its client, the unit, the shell
# completion, the example configuration and /etc/corvane/app.yaml as a conffile. The
# development signer and TRON node are not installed: they are for tests and the demo.

include(GNUInstallDirs)

# The version of project() reaches the binary through a generated header.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in
               ${CMAKE_BINARY_DIR}/generated/corvane_version.h @ONLY)
add_library(corvane_version INTERFACE)
target_include_directories(corvane_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(corvane PRIVATE corvane_version)

# Absolute, whatever the prefix: /etc is where the unit reads the configuration, and
# bookworm's systemd looks for package units in /lib/systemd/system.
set(CORVANE_CONF_DIR /etc/corvane CACHE PATH "Where the package puts app.yaml")
set(CORVANE_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the package puts corvane.service")

install(TARGETS corvane corvane-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/corvane-completion.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME corvane)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/app.example.yaml ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The MySQL password is in it: root and the corvane group only (postinst sets the group).
install(FILES ${CMAKE_SOURCE_DIR}/contrib/app.example.yaml DESTINATION ${CORVANE_CONF_DIR}
        RENAME app.yaml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/corvane.service DESTINATION ${CORVANE_SYSTEMD_UNIT_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <maintainers@users.noreply.c-seed-fac479e8.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gRPC service sending value transfers on Ethereum and TRON")
# Debian's long description: lines after the summary, each shown indented.
set(CPACK_PACKAGE_DESCRIPTION [=[
Corvane checks a transfer request (ETH, USDT and USDC on Ethereum, TRX, USDT
and USDC on TRON), has the signing service Sealwright sign it, submits it to
the best node it knows and records it in a MySQL ledger. It never holds a
private key.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from what the binaries link (dpkg-shlibdeps); the account tools from
# passwd, which postinst and postrm call.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/contrib/debian/conffiles ${CMAKE_SOURCE_DIR}/contrib/debian/postinst
    ${CMAKE_SOURCE_DIR}/contrib/debian/prerm ${CMAKE_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what install() names goes in; the build directory never does.
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
include(CPack)
