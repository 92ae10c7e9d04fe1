# pal_fuzz_target(NAME SOURCES... [LIBS libs...]): in the fuzz build a libFuzzer target
# fuzz_NAME; in every other build a program replay_NAME that runs the same entry point over
# the kept inputs in tests/fuzz/seeds/NAME (seeds and every finding), as the unit test
# FuzzReplay.NAME.
function(pal_fuzz_target name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  if(PAL_FUZZ)
    set(exe fuzz_${name})
    add_executable(${exe} ${arg_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzz_all)
      add_custom_target(fuzz_all)
    endif()
    add_dependencies(fuzz_all ${exe})
  else()
    set(exe replay_${name})
    add_executable(${exe} ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cc)
    add_test(NAME FuzzReplay.${name}
      COMMAND ${exe} ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/${name})
    set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS unit)
  endif()
  if(arg_LIBS)
    target_link_libraries(${exe} PRIVATE ${arg_LIBS})
  endif()
  set(pal_fuzz_last ${exe} PARENT_SCOPE)
endfunction()
