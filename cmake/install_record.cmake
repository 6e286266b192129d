# The last step of "cmake --install": writes install_record.txt beside the
# build tree's install_manifest.txt, so that an uninstall can tell whether
# it is the matching one. It holds where the files went (DESTDIR, made
# absolute, and the prefix) and each file's SHA-256 as installed: a file
# that changed since, or that another install has replaced, is not ours to
# remove. greeting_record is set by the top-level CMakeLists.txt.
set(destdir "$ENV{DESTDIR}")
if(NOT destdir STREQUAL "")
  # A relative DESTDIR is taken from where the install was run.
  get_filename_component(destdir "${destdir}" ABSOLUTE)
endif()
set(record "destdir ${destdir}\nprefix ${CMAKE_INSTALL_PREFIX}\n")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  if(EXISTS "$ENV{DESTDIR}${file}" AND NOT IS_DIRECTORY "$ENV{DESTDIR}${file}")
    file(SHA256 "$ENV{DESTDIR}${file}" sum)
    string(APPEND record "${sum} ${file}\n")
  endif()
endforeach()
file(WRITE "${greeting_record}" "${record}")
