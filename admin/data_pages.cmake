# Sources of the subscriber, user and request-file pages (their developer keeps this list).
set(ADMIN_DATA_PAGE_SOURCES
  data_pages.cpp
  import_export_file.cpp
  request_files_controller.cpp
  request_files_widgets.cpp
  rows_page.cpp
  subscribers_controller.cpp
  subscribers_rows_view.cpp
  subscribers_widgets.cpp
  users_controller.cpp
  users_widgets.cpp
)
