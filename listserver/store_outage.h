// Failures of the store (the database cannot be reached, the disk is full, the database is locked)
// are never a message's fault: the worker that meets one leaves the message where it is (in its
// mailbox) and handles it again once the store works. CStoreOutage keeps the log to one line
// when such an outage begins and one when it ends, however many passes and messages it lasts.
//
// DatabaseAnswers tells a read that found nothing from a database that does not answer: a
// lookup through the proxy answers FALSE for both. A database that does not answer is opened
// again (a server that was restarted has dropped the connection), and the failure stands: the
// caller's lookup was made on the old connection, so the message waits for the next pass.
//
// Threads: an outage object belongs to one worker; DatabaseAnswers goes through the proxy.
#pragma once

#include <string>

class CStoreOutage {
 public:
  explicit CStoreOutage(std::string worker) : m_worker(std::move(worker)) {}
  // The store failed at what ("storing the message from a@b in list alpha"); the first failure
  // since the store last worked writes the log line.
  void Failed(const std::string& what);
  // The store worked; ends an outage (logged) when there was one.
  void Worked();
  bool Ongoing() const { return m_ongoing; }

 private:
  std::string m_worker;
  bool m_ongoing = false;
};

// True when the database answers a read now; false (after opening it again) when it does not.
bool DatabaseAnswers();
