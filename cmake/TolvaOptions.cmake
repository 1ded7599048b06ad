# Warnings, sanitizers, and the helpers that define one library or one installed
# program of the project.
include(GNUInstallDirs)

# Where the package puts what it installs, below the prefix.
set(TOLVA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolva)
# Debian's directory for Python packages that serve every Python 3 version.
set(TOLVA_INSTALL_PYTHONDIR lib/python3/dist-packages)

if(TOLVA_SANITIZE AND TOLVA_TSAN)
    message(FATAL_ERROR "TOLVA_SANITIZE and TOLVA_TSAN cannot be combined")
endif()

add_library(tolva_warnings INTERFACE)
target_compile_options(tolva_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wcast-align
                                                $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(TOLVA_WERROR)
    target_compile_options(tolva_warnings INTERFACE -Werror)
endif()

if(TOLVA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(TOLVA_BUILD_FUZZ)
    # Libraries carry the fuzzer's coverage instrumentation so that it can steer
    # into them; only the fuzz targets link the fuzzer itself.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(TOLVA_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# clang links sanitizer and fuzzer runtimes into executables only; the shared
# libraries then leave those symbols to the executable.
set(TOLVA_NO_UNDEFINED -Wl,--no-undefined)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (TOLVA_SANITIZE OR TOLVA_TSAN OR TOLVA_BUILD_FUZZ))
    set(TOLVA_NO_UNDEFINED "")
endif()

# tolva_add_library(<name> <alias> SOURCES ... LIBS ...)
# Builds the sources once as position-independent objects and makes from them
# the shared library lib<name>.so (hidden symbols, exported through TOLVA_EXPORT)
# and <name>_testing, a static library of the same objects through which tests
# reach internals that the shared library hides.
function(tolva_add_library name alias)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;TESTING_LIBS" ${ARGN})
    add_library(${name}_objects OBJECT ${ARG_SOURCES})
    target_include_directories(${name}_objects
        PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
        PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${name}_objects PRIVATE TOLVA_BUILDING_LIBRARY)
    target_link_libraries(${name}_objects PRIVATE tolva_warnings PUBLIC ${ARG_LIBS})

    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
    add_library(tolva::${alias} ALIAS ${name})
    target_include_directories(${name} PUBLIC
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    target_link_options(${name} PRIVATE ${TOLVA_NO_UNDEFINED})
    # Installed under the same tolva:: name that the build tree's alias gives.
    set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION}
                                             SOVERSION ${PROJECT_VERSION_MAJOR}
                                             EXPORT_NAME ${alias}
                                             INSTALL_RPATH "\$ORIGIN")

    # Installed with the CMake package and a pkg-config file <name>.pc that
    # requires the pkg-config files of the project's libraries it links.
    # The component "libraries" is what the Python wheel bundles.
    install(TARGETS ${name} EXPORT TolvaTargets
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries
            INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    set(requires "")
    foreach(lib IN LISTS ARG_LIBS)
        if(lib MATCHES "^tolva")
            list(APPEND requires ${lib})
        endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY TOLVA_LIBRARIES ${name})
    set_property(TARGET ${name} PROPERTY TOLVA_PC_REQUIRES "${requires}")

    add_library(${name}_testing STATIC $<TARGET_OBJECTS:${name}_objects>)
    target_include_directories(${name}_testing PUBLIC ${PROJECT_SOURCE_DIR}/include
                                                      ${PROJECT_SOURCE_DIR})
    if(ARG_TESTING_LIBS)
        target_link_libraries(${name}_testing PUBLIC ${ARG_TESTING_LIBS})
    else()
        target_link_libraries(${name}_testing PUBLIC ${ARG_LIBS})
    endif()
endfunction()

# tolva_install_program(<target>): the program goes to bin/ and finds the
# libraries beside it in the package (lib/ next to bin/), wherever the package
# was unpacked.
function(tolva_install_program target)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# tolva_package_depends(<debian dependency>...): what the installed files need
# beyond the shared libraries that the package tool finds by itself (python3
# for the Python package, for example).
function(tolva_package_depends)
    set_property(GLOBAL APPEND PROPERTY TOLVA_PACKAGE_DEPENDS ${ARGN})
endfunction()
