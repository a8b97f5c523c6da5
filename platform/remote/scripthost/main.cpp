// merrowtide-script: see script_host.h.
#include <iostream>

#include "platform/remote/client.h"
#include "platform/remote/scripthost/script_host.h"

int main(int argc, char** argv) {
  merrowtide::remote::InstallClient();
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = merrowtide::remote::RunScript(args, std::cout, std::cerr);
  std::cout.flush();
  return rc;
}
