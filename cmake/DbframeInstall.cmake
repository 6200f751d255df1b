# Installs the public headers, the static libraries, the CMake package and a pkg-config
# file. Private headers (database/detail/, dbsqlite/sqlite_native.h, dbpostgres/pg_native.h,
# dbmariadb/my_native.h and the server drivers' lexers, options and error helpers) stay
# behind.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(dbframe_database PROPERTIES EXPORT_NAME database)
set_target_properties(dbframe_dbsqlite PROPERTIES EXPORT_NAME dbsqlite)

set(_dbframe_targets dbframe_database dbframe_dbsqlite)
if(DBFRAME_HAVE_POSTGRES)
  set_target_properties(dbframe_dbpostgres PROPERTIES EXPORT_NAME dbpostgres)
  list(APPEND _dbframe_targets dbframe_dbpostgres)
  install(FILES
    dbpostgres/connection.h
    dbpostgres/dbpostgres.h
    dbpostgres/loader.h
    dbpostgres/resultset.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dbpostgres)
endif()
if(DBFRAME_HAVE_MARIADB)
  set_target_properties(dbframe_dbmariadb PROPERTIES EXPORT_NAME dbmariadb)
  list(APPEND _dbframe_targets dbframe_dbmariadb)
  install(FILES
    dbmariadb/connection.h
    dbmariadb/dbmariadb.h
    dbmariadb/loader.h
    dbmariadb/resultset.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dbmariadb)
endif()

# The drivers' libraries first, each before what it needs.
set(DBFRAME_PC_REQUIRES "sqlite3")
set(DBFRAME_PC_LIBS "")
if(DBFRAME_HAVE_MARIADB)
  string(APPEND DBFRAME_PC_REQUIRES ", libmariadb")
  string(APPEND DBFRAME_PC_LIBS "-ldbframe_dbmariadb ")
endif()
if(DBFRAME_HAVE_POSTGRES)
  string(APPEND DBFRAME_PC_REQUIRES ", libpq")
  string(APPEND DBFRAME_PC_LIBS "-ldbframe_dbpostgres ")
endif()
string(APPEND DBFRAME_PC_LIBS "-ldbframe_dbsqlite -ldbframe_database")

install(TARGETS ${_dbframe_targets}
  EXPORT dbframeTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
  database/blob.h
  database/bulk.h
  database/bulk_writer.h
  database/cell.h
  database/connect.h
  database/connection.h
  database/conversion.h
  database/database.h
  database/dates.h
  database/dbtypes.h
  database/error.h
  database/exception.h
  database/instant.h
  database/options.h
  database/pool.h
  database/query.h
  database/record.h
  database/resultset.h
  database/rows.h
  database/schema.h
  database/session.h
  database/statement.h
  database/strptime.h
  database/textconv.h
  database/transaction.h
  database/types.h
  database/url.h
  database/value.h
  ${PROJECT_BINARY_DIR}/include/database/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/database)
install(FILES
  dbsqlite/common.h
  dbsqlite/connection.h
  dbsqlite/dbsqlite.h
  dbsqlite/loader.h
  dbsqlite/options.h
  dbsqlite/querylist.h
  dbsqlite/resultset.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dbsqlite)

set(_dbframe_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/dbframe)
install(EXPORT dbframeTargets NAMESPACE dbframe:: DESTINATION ${_dbframe_cmake_dir})
configure_package_config_file(cmake/dbframeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dbframeConfig.cmake INSTALL_DESTINATION ${_dbframe_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dbframeConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dbframeConfig.cmake
              ${PROJECT_BINARY_DIR}/dbframeConfigVersion.cmake
              cmake/FindMariaDBClient.cmake
        DESTINATION ${_dbframe_cmake_dir})

if(DBFRAME_DEBUG_CHECKS)
  set(DBFRAME_DEBUG_CHECKS_VALUE 1)
else()
  set(DBFRAME_DEBUG_CHECKS_VALUE 0)
endif()
# Relative to the .pc file, so that the installed tree can be moved or staged.
file(RELATIVE_PATH DBFRAME_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(cmake/dbframe.pc.in ${PROJECT_BINARY_DIR}/dbframe.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dbframe.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
