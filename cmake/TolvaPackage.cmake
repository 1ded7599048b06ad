# `cpack -G DEB` in a build tree makes tolva_<version>-1_<arch>.deb of what
# `cmake --install` installs, below /usr. The shared libraries' own needs (libc,
# libstdc++, libgcc) are found by dpkg-shlibdeps; subdirectories add the rest
# with tolva_package_depends().
set(CPACK_PACKAGE_NAME tolva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tolva")
set(CPACK_PACKAGE_CONTACT "Tolva maintainers <maintainers@tolva.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SECS-II, HSMS-SS and SECS-I communication library")
set(CPACK_PACKAGE_DESCRIPTION
    "Tolva lets semiconductor equipment and factory hosts exchange SECS-II messages over\n"
    "HSMS-SS (TCP/IP) or SECS-I (RS-232). The package holds the shared libraries, their\n"
    "headers, a CMake package (find_package(Tolva)), pkg-config files and the documentation.")
list(JOIN CPACK_PACKAGE_DESCRIPTION "" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, and ldconfig run on install and removal, so that the
# loader's cache knows the libraries while the package is installed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
get_property(TOLVA_PACKAGE_DEPENDS GLOBAL PROPERTY TOLVA_PACKAGE_DEPENDS)
if(TOLVA_PACKAGE_DEPENDS)
    list(REMOVE_DUPLICATES TOLVA_PACKAGE_DEPENDS)
    list(JOIN TOLVA_PACKAGE_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
