# Finds MariaDB Connector/C (Debian: libmariadb-dev), the client library of the MariaDB
# driver, and gives the imported target MariaDB::Client. Sets MariaDBClient_FOUND and
# MariaDBClient_VERSION. Installed beside dbframe's CMake package, which finds it again
# for the programs that link the static driver.
find_path(MariaDBClient_INCLUDE_DIR NAMES mysql.h PATH_SUFFIXES mariadb)
find_library(MariaDBClient_LIBRARY NAMES mariadb libmariadb)

if(MariaDBClient_INCLUDE_DIR AND EXISTS "${MariaDBClient_INCLUDE_DIR}/mariadb_version.h")
  file(STRINGS "${MariaDBClient_INCLUDE_DIR}/mariadb_version.h" _mariadb_version_line
       REGEX "^#define MARIADB_PACKAGE_VERSION \"[^\"]+\"")
  string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" MariaDBClient_VERSION "${_mariadb_version_line}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MariaDBClient
  REQUIRED_VARS MariaDBClient_LIBRARY MariaDBClient_INCLUDE_DIR
  VERSION_VAR MariaDBClient_VERSION)

if(MariaDBClient_FOUND AND NOT TARGET MariaDB::Client)
  add_library(MariaDB::Client UNKNOWN IMPORTED)
  set_target_properties(MariaDB::Client PROPERTIES
    IMPORTED_LOCATION "${MariaDBClient_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MariaDBClient_INCLUDE_DIR}")
endif()
mark_as_advanced(MariaDBClient_INCLUDE_DIR MariaDBClient_LIBRARY)
