# What `cmake --install` and the Debian package hold: the shared libraries
# (installed by tolva_add_library), the programs (tolva_install_program), the
# public headers, a CMake package (find_package(Tolva) gives tolva::platform,
# tolva::core, tolva::tolvax, ...), one pkg-config file per library, and the
# documentation.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tolva DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TolvaTargets NAMESPACE tolva:: DESTINATION ${TOLVA_INSTALL_CMAKEDIR})

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake.in
     "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nfind_dependency(Threads)\n"
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/TolvaTargets.cmake\")\n"
     "check_required_components(Tolva)\n")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake
                              INSTALL_DESTINATION ${TOLVA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TolvaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfigVersion.cmake
        DESTINATION ${TOLVA_INSTALL_CMAKEDIR})

# pkg-config: <library>.pc for each library, requiring those it links; the
# prefix is found from the file's own place, so an unpacked package works anywhere.
set(TOLVA_PC_DESCRIPTION_tolvaplatform "Operating-system layer of the Tolva libraries")
set(TOLVA_PC_DESCRIPTION_tolva "SECS-II codec, HSMS-SS and SECS-I drivers and sessions")
set(TOLVA_PC_DESCRIPTION_tolvax "SML files as SECS-II message formats and tags")
set(TOLVA_PC_DESCRIPTION_tolvaactivex "Automation control over a Tolva session")
set(TOLVA_PC_DESCRIPTION_tolvaxactivex "Automation control over the Tolva format layer")
get_property(TOLVA_LIBRARIES GLOBAL PROPERTY TOLVA_LIBRARIES)
foreach(lib IN LISTS TOLVA_LIBRARIES)
    get_target_property(requires ${lib} TOLVA_PC_REQUIRES)
    list(JOIN requires ", " requires)
    set(description "${TOLVA_PC_DESCRIPTION_${lib}}")
    if(NOT description)
        set(description "Tolva library lib${lib}")
    endif()
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${lib}.pc
"prefix=\${pcfiledir}/../..
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${lib}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Libs: -L\${libdir} -l${lib}
Cflags: -I\${includedir}
")
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${lib}.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Debian keeps a package's documents under the package's own name.
set(TOLVA_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/tolva)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${TOLVA_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${TOLVA_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md" PATTERN "*.c" PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.sml"
        PATTERN "check_pages.cpp" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/sml DESTINATION ${TOLVA_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/gem DESTINATION ${TOLVA_INSTALL_DOCDIR}/examples
        PATTERN .gitignore EXCLUDE)

# The Python package (ctypes over the libraries above): pure Python, installed
# whatever the build's options, since the package holds it.
if(EXISTS ${PROJECT_SOURCE_DIR}/python/tolva/__init__.py)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tolva DESTINATION ${TOLVA_INSTALL_PYTHONDIR}
            PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
    tolva_package_depends(python3)
endif()

include(cmake/TolvaPackage.cmake)
