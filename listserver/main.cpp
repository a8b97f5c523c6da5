// merrowtide: the list server program (see list_server_app.h).
#include "listserver/list_server_app.h"

const char* g_pszServiceName = "Merrowtide";
const char* g_pszServiceDisplayName = "Korvane Merrowtide";

int main(int argc, char** argv) {
  CListServerApp app;
  return WinMain(argc, argv);
}
