# Installs the systemd units into lib/systemd/system under the install prefix,
# with ExecStart= naming the server installed beside them. Run by
# "cmake --install", so CMAKE_INSTALL_PREFIX is the prefix chosen then;
# greeting_units_source, greeting_units_work and greeting_bindir are set by
# the top-level CMakeLists.txt.
if(IS_ABSOLUTE "${greeting_bindir}")
  set(server_path "${greeting_bindir}/server")
else()
  set(server_path "${CMAKE_INSTALL_PREFIX}/${greeting_bindir}/server")
endif()

# A directory of its own for each destination, so that two installs from
# one build tree at once do not write each other's copies.
string(SHA1 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(greeting_units_work "${greeting_units_work}/${destination}")
file(MAKE_DIRECTORY "${greeting_units_work}")
set(units greeting-server.socket greeting-server.service greeting-server-standalone.service
          greeting-server@.socket greeting-server@.service
          greeting-server-inetd@.socket greeting-server-inetd@.service)
set(unit_files "")
foreach(unit ${units})
  file(READ "${greeting_units_source}/${unit}" text)
  string(REPLACE "ExecStart=/usr/local/bin/server " "ExecStart=${server_path} " text "${text}")
  file(WRITE "${greeting_units_work}/${unit}" "${text}")
  list(APPEND unit_files "${greeting_units_work}/${unit}")
endforeach()

# file(INSTALL) puts DESTDIR in front and records the files in the manifest.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES ${unit_files})
