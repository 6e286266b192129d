# Installs the documentation into the doc directory under the install
# prefix: the README, with a preface that says what of the source tree it
# names is not installed, and docs/*.md. Run by "cmake --install";
# greeting_source_dir, greeting_docs_work and greeting_docdir are set by the
# top-level CMakeLists.txt.
if(IS_ABSOLUTE "${greeting_docdir}")
  set(docdir "${greeting_docdir}")
else()
  set(docdir "${CMAKE_INSTALL_PREFIX}/${greeting_docdir}")
endif()

# A directory of its own for each destination, so that two installs from
# one build tree at once do not write each other's copies.
string(SHA1 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(work "${greeting_docs_work}/${destination}")
file(MAKE_DIRECTORY "${work}")
file(READ "${greeting_source_dir}/packaging/installed-preface.md" preface)
file(READ "${greeting_source_dir}/README.md" readme)
file(WRITE "${work}/README.md" "${preface}${readme}")

# file(INSTALL) puts DESTDIR in front and records the files in the manifest.
file(INSTALL DESTINATION "${docdir}" TYPE FILE FILES "${work}/README.md")
file(GLOB docs "${greeting_source_dir}/docs/*.md")
file(INSTALL DESTINATION "${docdir}/docs" TYPE FILE FILES ${docs})
