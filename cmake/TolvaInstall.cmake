# Installs the shared libraries and public headers, with a CMake package
# (find_package(Tolva) gives tolva::platform, tolva::core, ...) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TOLVA_INSTALLED_LIBRARIES tolvaplatform tolva)
foreach(extra tolvax tolvaactivex tolvaxactivex)
    if(TARGET ${extra})
        list(APPEND TOLVA_INSTALLED_LIBRARIES ${extra})
    endif()
endforeach()

install(TARGETS ${TOLVA_INSTALLED_LIBRARIES} EXPORT TolvaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tolva DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TolvaTargets NAMESPACE tolva:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolva)

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake.in
     "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nfind_dependency(Threads)\n"
     "include(\"\${CMAKE_CURRENT_LIST_DIR}/TolvaTargets.cmake\")\n")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolva)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TolvaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TolvaConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tolva)

list(TRANSFORM TOLVA_INSTALLED_LIBRARIES PREPEND "-l" OUTPUT_VARIABLE TOLVA_PC_LIBS)
list(JOIN TOLVA_PC_LIBS " " TOLVA_PC_LIBS)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tolva.pc
"prefix=\${pcfiledir}/../..
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: tolva
Description: SECS-II, HSMS-SS and SECS-I communication library
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} ${TOLVA_PC_LIBS}
Cflags: -I\${includedir}
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tolva.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
