# The manual pages (built from their scdoc sources in docs/man), the JSON schemas of the
# commands' --json output, and the shell completion. Included from CorvanePackage.cmake.
find_program(CORVANE_SCDOC scdoc)
set(CORVANE_MAN_SOURCES corvane-agent.8 corvane-reg.8 corvane-agent.toml.5)
if(CORVANE_SCDOC)
  set(CORVANE_MAN_PAGES "")
  foreach(page ${CORVANE_MAN_SOURCES})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(src ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    # Debian wants manual pages compressed, without a time stamp (gzip -n).
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND /bin/sh -c "'${CORVANE_SCDOC}' < '${src}' | '${CORVANE_GZIP}' -9n > '${out}'"
      DEPENDS ${src} VERBATIM)
    list(APPEND CORVANE_MAN_PAGES ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(corvane_man_pages ALL DEPENDS ${CORVANE_MAN_PAGES})
else()
  message(WARNING "scdoc not found (scripts/setup installs it): the package is built without its manual pages")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/docs/schema/status.schema.json ${CMAKE_SOURCE_DIR}/docs/schema/reports.schema.json
  ${CMAKE_SOURCE_DIR}/docs/schema/pending.schema.json ${CMAKE_SOURCE_DIR}/docs/schema/report-body.schema.json
  DESTINATION ${CORVANE_DOC_INSTALL_DIR})

set(CORVANE_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
foreach(prog corvane-agent corvane-reg)
  install(FILES ${CORVANE_PACKAGING_DIR}/corvane-agent.bash-completion DESTINATION ${CORVANE_COMPLETION_DIR}
    RENAME ${prog})
endforeach()
