# Release link settings, so that one vmpilot binary runs on the Linux
# distributions the volunteers have, and GoogleTest from source for builds
# (such as -m32) that the installed GoogleTest does not fit.
#
# VMPILOT_STATIC_RUNTIME: libstdc++ and libgcc are linked statically into
#   every executable, and the names md and bsd (linked by the xml library)
#   resolve to the static archives libmd.a and libbsd.a. glibc stays shared.
# VMPILOT_FULLY_STATIC: the above, and vmpilot itself becomes a static PIE
#   that needs no shared library at all. Its dynamic symbol table holds only
#   the names listed in release/vmpilot.exports.
# VMPILOT_GTEST_SOURCE_DIR: a GoogleTest source tree (Debian ships one in
#   /usr/src/googletest) built inside this build; it provides GTest::gtest,
#   GTest::gtest_main, GTest::gmock and GTest::gmock_main.
#
# The target architecture comes from the compiler flags, e.g.
# -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 (see scripts/release.sh).

if(VMPILOT_STATIC_RUNTIME OR VMPILOT_FULLY_STATIC)
  add_link_options(-static-libstdc++ -static-libgcc)

  # Ask the compiler, with this build's flags, where the archives are, so
  # that a 32-bit build finds the i386 ones.
  separate_arguments(vmpilot_target_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  foreach(lib md bsd)
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} ${vmpilot_target_flags} -print-file-name=lib${lib}.a
      OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${archive}" OR NOT EXISTS "${archive}")
      message(FATAL_ERROR "lib${lib}.a for this target is missing "
                          "(scripts/install-release-deps.sh installs it)")
    endif()
    add_library(${lib} STATIC IMPORTED GLOBAL)
    set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION "${archive}")
  endforeach()
  # libbsd's archive calls into libmd.
  set_property(TARGET bsd PROPERTY INTERFACE_LINK_LIBRARIES md)
endif()

if(VMPILOT_FULLY_STATIC)
  # Every object that goes into the static PIE must be position-independent.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  # vmpilot is defined further down (driver/); finish its link at the end.
  function(vmpilot_link_fully_static)
    if(NOT TARGET vmpilot)
      message(FATAL_ERROR "VMPILOT_FULLY_STATIC: no vmpilot target")
    endif()
    # Exporting every symbol (-rdynamic) breaks the start-up relocation of
    # a static PIE; the dynamic list exports just the named ones.
    set_target_properties(vmpilot PROPERTIES ENABLE_EXPORTS OFF)
    # -static-libstdc++ makes g++ switch back to dynamic linking after
    # libstdc++, which turns -static-pie into a broken dynamic PIE.
    get_target_property(link_options vmpilot LINK_OPTIONS)
    list(REMOVE_ITEM link_options -static-libstdc++ -static-libgcc)
    set_target_properties(vmpilot PROPERTIES LINK_OPTIONS "${link_options}")
    target_link_options(vmpilot PRIVATE -static-pie
                        "LINKER:--dynamic-list=${CMAKE_SOURCE_DIR}/release/vmpilot.exports")
    set_property(TARGET vmpilot APPEND PROPERTY LINK_DEPENDS
                 "${CMAKE_SOURCE_DIR}/release/vmpilot.exports")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vmpilot_link_fully_static)
endif()

if(VMPILOT_GTEST_SOURCE_DIR AND VMPILOT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VMPILOT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    # Third-party code: built without this project's warning flags.
    set_property(TARGET ${lib} PROPERTY COMPILE_OPTIONS -w)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
