# Tests of the subscriber, user and request-file pages (their developer keeps this list).
set(ADMIN_DATA_TEST_SOURCES
  data_pages_screens_test.cpp
  import_export_test.cpp
  request_files_test.cpp
  subscribers_test.cpp
  users_aliases_test.cpp
)
