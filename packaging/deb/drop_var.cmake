# Run by CPack after the install into its staging folder, before packaging:
# removes the tree's var/, which belongs to the installation, not the package.
file(GLOB_RECURSE kvo_var_dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/var")
foreach(d ${kvo_var_dirs})
  if(IS_DIRECTORY "${d}" AND d MATCHES "${CPACK_PACKAGING_INSTALL_PREFIX}/var$")
    file(REMOVE_RECURSE "${d}")
  endif()
endforeach()
