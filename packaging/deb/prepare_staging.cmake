# Run by CPack after the install into its staging folder, before packaging:
# removes the tree's var/, which belongs to the installation, not the
# package, and lists every settings file (config/*.ini) of the staged tree
# as a conffile, so a settings file added to the tree is one too.
file(GLOB_RECURSE kvo_var_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/var")
foreach(d ${kvo_var_dirs})
  if(IS_DIRECTORY "${d}" AND d MATCHES "${CPACK_PACKAGING_INSTALL_PREFIX}/var$")
    file(REMOVE_RECURSE "${d}")
  endif()
endforeach()

file(GLOB_RECURSE kvo_ini "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*${CPACK_PACKAGING_INSTALL_PREFIX}/config/*.ini")
set(kvo_conffiles "")
foreach(f ${kvo_ini})
  get_filename_component(name "${f}" NAME)
  string(APPEND kvo_conffiles "${CPACK_PACKAGING_INSTALL_PREFIX}/config/${name}\n")
endforeach()
if(kvo_conffiles STREQUAL "")
  message(FATAL_ERROR "no settings file in the staged tree under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
# Written aside and renamed: two package builds of one build folder (the
# tests run them side by side) never read a half-written list.
string(RANDOM LENGTH 12 kvo_tmp)
file(WRITE "${CPACK_KVO_CONTROL_DIR}/conffiles.${kvo_tmp}" "${kvo_conffiles}")
file(RENAME "${CPACK_KVO_CONTROL_DIR}/conffiles.${kvo_tmp}" "${CPACK_KVO_CONTROL_DIR}/conffiles")
