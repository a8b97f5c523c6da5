// Files under $MERROWTIDE_ROOT/run/ that stand in for the named kernel objects of the system (the
// single-instance mutexes and the named shutdown event): one file per name.
//
// Object names may hold any byte; they are encoded so that a name can never leave run/ or hide a
// file: bytes outside [A-Za-z0-9._-] become "%XX", and a leading "." becomes "%2E".
#pragma once

#include <string>

namespace merrowtide {

// $MERROWTIDE_ROOT/run, created (mode 0755) when missing. Empty when it cannot be created; the
// reason is in *error.
std::string RunDirectory(std::string* error = nullptr);

// The file name that stands for an object name.
std::string EncodeRunFileName(const std::string& objectName);

// RunDirectory()/EncodeRunFileName(objectName); empty when the directory cannot be created.
std::string RunFilePath(const std::string& objectName, std::string* error = nullptr);

}  // namespace merrowtide
