# The Debian package of the agent: `cpack -G DEB` in the build folder (see the admin guide).
# Included from agent/CMakeLists.txt, after its install rules.
set(CORVANE_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the corvane-agent package")
if(PROJECT_VERSION)
  set(CORVANE_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING "" FORCE)
endif()
set(CORVANE_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(CORVANE_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-agent)

# Debian wants the changelog compressed with no time stamp in it (gzip -n).
configure_file(${CORVANE_PACKAGING_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
find_program(CORVANE_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND ${CORVANE_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_target(corvane_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CORVANE_PACKAGING_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DESTINATION ${CORVANE_DOC_INSTALL_DIR})
foreach(doc ${CMAKE_SOURCE_DIR}/docs/admin-guide.md)
  if(EXISTS ${doc})
    install(FILES ${doc} DESTINATION ${CORVANE_DOC_INSTALL_DIR})
  endif()
endforeach()
# The program reference the guide points to.
install(FILES ${CMAKE_SOURCE_DIR}/agent/README.md DESTINATION ${CORVANE_DOC_INSTALL_DIR}
  RENAME program-reference.md)
include(${CORVANE_PACKAGING_DIR}/CorvaneDocs.cmake)
# What "journalctl -x" says of each kind of entry; systemd's trigger rebuilds its catalog.
install(FILES ${CORVANE_PACKAGING_DIR}/corvane-agent.catalog
  DESTINATION lib/systemd/catalog PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CORVANE_PACKAGING_DIR}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME corvane-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-agent)
set(CPACK_PACKAGE_VERSION ${CORVANE_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The Palisade developers")
set(CPACK_PACKAGE_CONTACT "Palisade developers <palisade@palisade.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "endpoint agent guarding against unauthorized network outreach")
set(CPACK_PACKAGE_DESCRIPTION "The Corvane agent hosts the Palisade plug-in. It watches whether this
office machine reaches the Internet or a foreign network and then, as the
administrator's policy says, disables the network adapters until an
administrator checks in, drops all IP traffic, or only audits. It alarms the
person at the desk and reports incidents to the management server.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Only what an office machine runs; the lab's stand-ins stay out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the guide's commands run beside the agent's own: nft (the drop by hand), ip (links and
# routes), ps and top (the threads), the systemd tools (the service and its journal). procps is
# a dependency instead while the unit itself runs one of its programs (/bin/kill).
file(READ ${CMAKE_SOURCE_DIR}/agent/corvane-agent.service.in corvane_unit_text)
if(corvane_unit_text MATCHES "\nExec[A-Za-z]*=[-+!@:]*/bin/kill ")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nftables, iproute2, systemd")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nftables, iproute2, procps, systemd")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CORVANE_PACKAGING_DIR}/postinst ${CORVANE_PACKAGING_DIR}/prerm ${CORVANE_PACKAGING_DIR}/postrm
  ${CORVANE_PACKAGING_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
