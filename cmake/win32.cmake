# The 32-bit Windows build (preset win32): googletest built from Debian's source with the
# cross compiler, the plug-in's exports, and the compiler's run-time DLLs beside the programs.

# The system headers without their rarely used parts and without the min/max macros,
# which clash with the standard library.
# localtime_r and gmtime_r of the C run time need the POSIX thread-safe functions on.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0601
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# googletest is not ours: built without our warnings-as-errors.
get_directory_property(pal_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${pal_saved_options}")
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# Every program and library finds the compiler's run time (and zlib) in its own folder.
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll libssp-0.dll zlib1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE pal_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${pal_dll}")
    find_file(pal_dll_${dll} ${dll} PATHS /usr/${PAL_MINGW_TRIPLE}/lib NO_DEFAULT_PATH)
    set(pal_dll ${pal_dll_${dll}})
  endif()
  if(NOT EXISTS "${pal_dll}")
    message(FATAL_ERROR "the compiler's run-time library ${dll} was not found")
  endif()
  file(COPY ${pal_dll} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endforeach()

# The plug-in DLL: vtpl050Palisade.dll exporting exactly the five entry points by their
# plain names (the module-definition file lists them; --kill-at drops the @N forms), and
# installing the Windows Os when it is loaded.
function(pal_win32_plugin target)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/entry/vtpl050Palisade.def)
  target_link_libraries(${target} PRIVATE quillfern_win32_install)
  target_link_options(${target} PRIVATE -Wl,--kill-at)
endfunction()
