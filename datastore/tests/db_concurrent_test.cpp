// Two processes adding users, memberships and messages to one database at once: no id is given
// twice, nothing is lost, and an address both add ends up once.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <sstream>

#include "datastore/tests/support/dbfixture.h"

TEST_F(DbTest, TwoProcessesAddingAtOnce) {
  ASSERT_TRUE(db.AddList("Chat"));  // area 2, messages 1 to 3
  db.Close();                        // the children have the database to themselves

  constexpr int kEach = 120;
  constexpr int kShared = 20;
  std::string barrier = m_instance->Root() + "/barrier";
  ASSERT_TRUE(std::filesystem::create_directories(barrier));
  auto run = [&barrier](const char* name) {
    std::string out;
    int rc = merrowtide::testenv::Run(
        {MERROWTIDE_DATASTORE_CHILD, name, std::to_string(kEach), std::to_string(kShared), barrier}, &out);
    return std::make_pair(rc, out);
  };
  auto first = std::async(std::launch::async, run, "p1");
  auto second = std::async(std::launch::async, run, "p2");
  int shared = 0;
  for (auto* child : {&first, &second}) {
    auto [rc, out] = child->get();
    ASSERT_EQ(rc, 0) << out;
    std::istringstream words(out);
    std::string tag;
    int users = -1, messages = -1, won = -1, failures = -1;
    words >> tag >> users >> messages >> won >> failures;
    EXPECT_EQ(users, kEach) << out;
    EXPECT_EQ(messages, kEach) << out;
    EXPECT_EQ(failures, 0) << out;
    shared += won;
  }
  EXPECT_EQ(shared, kShared) << "each shared address is added by exactly one process";

  EXPECT_EQ(Count("users"), 2 * kEach + kShared);
  EXPECT_EQ(Value("select count(distinct lower(EMAIL_ADDR)) from users"), std::to_string(2 * kEach + kShared));
  EXPECT_EQ(Count("subscrib", "area_id = 2"), 2 * kEach);
  EXPECT_EQ(Count("messages", "area_id = 1"), 2 * kEach);
  // Message ids: unique, and none skipped or taken twice (1 to 3 are the list's texts).
  EXPECT_EQ(Value("select count(distinct message_id) || ' ' || min(message_id) || ' ' || max(message_id) "
                  "from messages"),
            std::to_string(2 * kEach + 3) + " 1 " + std::to_string(2 * kEach + 3));
  EXPECT_EQ(Value("select count(distinct user_id) from users"), std::to_string(2 * kEach + kShared));
}
