// A second process for the concurrency tests: opens the instance's data source (the environment
// of the test that starts it) and adds users, memberships and messages as fast as it can.
//
//   datastore_concurrent_child NAME COUNT SHARED BARRIER
//
// adds COUNT users NAME-i@example.org (each a member of list "Chat"), COUNT messages to area 1,
// and tries to add the SHARED users shared-j@example.org that the other process adds too.
// BARRIER is a folder: the process marks itself ready there and starts adding only when both
// processes are ready, so their work overlaps.
// Prints "added USERS MESSAGES SHARED_WON FAILURES" and exits 0 when it could open the database.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "datastore/merrowtidedb.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s NAME COUNT SHARED BARRIER\n", argv[0]);
    return 2;
  }
  std::string name = argv[1];
  int count = atoi(argv[2]);
  int shared = atoi(argv[3]);
  CMerrowtideDatabaseManager db;
  if (!db.Open()) {
    fprintf(stderr, "cannot open the data source\n");
    return 1;
  }
  std::string barrier = argv[4];
  std::ofstream(barrier + "/" + name + ".ready").flush();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int ready = 0;
    for (const auto& entry : std::filesystem::directory_iterator(barrier))
      if (entry.path().extension() == ".ready") ++ready;
    if (ready >= 2) break;
    if (std::chrono::steady_clock::now() > deadline) {
      fprintf(stderr, "the other process never became ready\n");
      return 1;
    }
    usleep(1000);
  }
  int users = 0, messages = 0, won = 0, failures = 0;
  for (int i = 0; i < count; ++i) {
    std::string address = name + "-" + std::to_string(i) + "@example.org";
    CSubscriberRecord member(&db);
    member.m_AreaId = 2;
    if (member.Add(address.c_str()))
      ++users;
    else
      ++failures;
    CMessageRecord message(&db, ("From: " + address + "\nSubject: " + name + " " + std::to_string(i) + "\n\nbody\n").c_str());
    message.m_AreaId = 1;
    if (message.Add())
      ++messages;
    else
      ++failures;
    if (i < shared && db.AddUser(("shared-" + std::to_string(i) + "@example.org").c_str())) ++won;
  }
  printf("added %d %d %d %d\n", users, messages, won, failures);
  return 0;
}
