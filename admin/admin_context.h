// What every page of the program shares: the program's own database manager, the configuration
// component, the prompter, and the users-changed flag (set by a subscriber import that created
// users, read and cleared by the Users page).
//
// One instance lives for the whole program (admin/main.cpp); tests build their own over a
// private instance. Everything here is used on the program's one thread.
#pragma once

#include "admin/prompter.h"
#include "datastore/merrowtidedb.h"
#include "interfaces/list_server_config.h"

namespace merrowtide::admin {

struct AdminContext {
  CMerrowtideDatabaseManager& db;
  IListServerConfig* config;  // held by the program from start to exit
  Prompter& prompter;
  bool usersChanged = false;
};

}  // namespace merrowtide::admin
