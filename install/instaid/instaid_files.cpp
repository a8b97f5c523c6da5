// Installer exports for files, programs, registry values and the uninstall record.
//
// Departures from the Windows library, each for a reason:
//  - SetAccessPermission edits the POSIX ACL of the path with libacl; no command interpreter is
//    run, so no path or account can change a command. An account that is neither a user nor a
//    group of this system is refused.
//  - FileReplaceString writes the new text to a temporary file beside the original and renames it
//    over the original, and is true only when every step succeeded: a failure leaves the file as
//    it was. Lines are kept whole whatever their length. The new file keeps the old one's owner,
//    mode, ACL and extended attributes.
//  - GetBrowserPath asks the desktop's MIME database for the program of "text/html", so it needs
//    no probe file in the shared temporary folder.
//  - A path longer than a caller's buffer is never cut: the export fails instead.
#include <acl/libacl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "datastore/scramble.h"
#include "install/instaid/command_line.h"
#include "install/instaid/instaid.h"
#include "install/instaid/instaid_state.h"
#include "install/instaid/profile_ini.h"
#include "install/instaid/registry_path.h"
#include "install/instaid/uninstall_record.h"
#include "platform/base/ascii.h"
#include "platform/base/atomic_file.h"
#include "platform/base/process.h"
#include "platform/registry/reg_key.h"

using namespace merrowtide;
using namespace merrowtide::install;

namespace {

// MAX_PATH: the size of the callers' path buffers.
constexpr size_t kPathBuffer = 260;

bool CopyPath(const std::string& found, char* path) {
  if (found.size() >= kPathBuffer) return false;
  std::memcpy(path, found.c_str(), found.size() + 1);
  return true;
}

// The program that the desktop opens HTML files with: xdg-mime names the .desktop file, whose
// Exec= line names the program.
std::string DesktopBrowser() {
  const char* xdgMime = "/usr/bin/xdg-mime";
  if (::access(xdgMime, X_OK) != 0) return "";
  base::RunResult run = base::RunProgram({xdgMime, "query", "default", "text/html"}, {}, false);
  if (!run.started || run.exitCode != 0) return "";
  std::string desktop = base::TrimBlanks(run.output);
  if (desktop.empty() || desktop.find('/') != std::string::npos) return "";
  std::vector<std::string> dirs;
  const char* home = getenv("XDG_DATA_HOME");
  if (home != nullptr && *home != '\0') dirs.push_back(home);
  else if (const char* h = getenv("HOME")) dirs.push_back(std::string(h) + "/.local/share");
  const char* data = getenv("XDG_DATA_DIRS");
  std::stringstream list(data != nullptr && *data != '\0' ? data : "/usr/local/share:/usr/share");
  for (std::string d; std::getline(list, d, ':');) dirs.push_back(d);
  for (const std::string& d : dirs) {
    std::ifstream in(d + "/applications/" + desktop);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Exec=", 0) != 0) continue;
      std::vector<std::string> words = SplitCommandLine(line.substr(5));
      return words.empty() ? "" : FindOnPath(words[0]);
    }
  }
  return "";
}

// Gives the file at fd the access ACL and the extended attributes of the file at from, so that a
// rewritten file keeps the rights granted on the old one (SetAccessPermission's entries among
// them). False when any of them cannot be carried over.
bool CopyAccessAndAttributes(const char* from, int fd) {
  // The ACL first, also a minimal one: the new file may have inherited its folder's default ACL.
  acl_t acl = acl_get_file(from, ACL_TYPE_ACCESS);
  if (acl == nullptr) return errno == ENOTSUP;
  bool ok = acl_set_fd(fd, acl) == 0;
  acl_free(acl);
  if (!ok) return false;
  ssize_t size = ::listxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::listxattr(from, names.data(), names.size());
  if (size < 0) return false;
  names.resize(static_cast<size_t>(size));
  for (size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    if (*name == '\0' || std::strncmp(name, "system.posix_acl_", 17) == 0) continue;  // set above
    ssize_t length = ::getxattr(from, name, nullptr, 0);
    if (length < 0) return false;
    std::string value(static_cast<size_t>(length), '\0');
    length = ::getxattr(from, name, value.data(), value.size());
    if (length < 0 || ::fsetxattr(fd, name, value.data(), static_cast<size_t>(length), 0) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" {

void SetUninstallINI(const char* path) { UninstallIniPath() = path != nullptr ? path : ""; }

int GetBrowserPath(char* path) {
  if (path == nullptr) return -1;
  path[0] = '\0';
  std::string browser = DesktopBrowser();
  if (IsRegularFile(browser) && CopyPath(browser, path)) return 1;

  std::string type, command;
  LONG rc = registry::ReadString(HKEY_CLASSES_ROOT, ".htm", "", &type);
  if (rc == ERROR_UNSUPPORTED_TYPE || rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS) return rc;
  rc = registry::ReadString(HKEY_CLASSES_ROOT, type + "\\shell\\open\\command", "", &command);
  if (rc == ERROR_UNSUPPORTED_TYPE || rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS) return rc;

  // The program is the first text before a blank outside quotes that names an existing file, so
  // an unquoted path with blanks is found too.
  std::string sofar;
  bool quoted = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (IsRegularFile(sofar)) {
        (void)CopyPath(sofar, path);
        return 0;
      }
      sofar += c;
    } else {
      sofar += c;
    }
  }
  return 0;
}

int GetHostName(char* name) {
  if (name == nullptr) return EINVAL;
  name[0] = '\0';
  char buffer[kPathBuffer + 1] = "";
  if (::gethostname(buffer, sizeof buffer) != 0) return errno;
  if (std::strlen(buffer) >= kPathBuffer) return ENAMETOOLONG;
  std::strcpy(name, buffer);
  return 0;
}

int FileReplaceString(const char* file, const char* find, const char* replace) {
  if (file == nullptr || find == nullptr || replace == nullptr) return 0;
  // The file a link names is the one rewritten; the link stays.
  char real[PATH_MAX];
  if (::realpath(file, real) == nullptr) return 0;
  struct stat st;
  if (::stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::ifstream in(real, std::ios::binary);
  if (!in) return 0;
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return 0;
  const std::string text = whole.str();
  const std::string needle = find, with = replace;

  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t stop = end == std::string::npos ? text.size() : end;
    size_t lineEnd = (end != std::string::npos && stop > start && text[stop - 1] == '\r') ? stop - 1 : stop;
    std::string_view line(text.data() + start, lineEnd - start);
    if (needle.empty()) {
      out.append(line);
    } else {
      size_t pos = 0;
      for (size_t hit; (hit = line.find(needle, pos)) != std::string_view::npos; pos = hit + needle.size()) {
        out.append(line.substr(pos, hit - pos));
        out += with;
      }
      out.append(line.substr(pos));
    }
    out += "\r\n";
    start = end == std::string::npos ? text.size() : end + 1;
  }

  base::AtomicFile target(real, st.st_mode & 07777);
  if (!target.Open()) return 0;
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(target.fd(), st.st_uid, st.st_gid) != 0)
    return 0;
  if (!CopyAccessAndAttributes(real, target.fd()) || !target.Write(out) || !target.Commit()) return 0;
  return 1;
}

int ExecuteApplication(const char* program, const char* arguments, int wait, uint32_t* exitCode) {
  if (program == nullptr || *program == '\0') return 0;
  std::vector<std::string> argv = {program};
  for (std::string& word : SplitCommandLine(arguments != nullptr ? arguments : ""))
    argv.push_back(std::move(word));
  uint32_t code = 0;
  std::string error;
  if (!RunCommand(argv, wait != 0, &code, &error)) return 0;
  if (wait != 0 && exitCode != nullptr) *exitCode = code;
  return 1;
}

int UninstallExecuteApplication(const char* program, const char* arguments) {
  const std::string& ini = UninstallIniPath();
  if (ini.empty() || program == nullptr || *program == '\0') return 0;
  // The record is read back as one command line: a program path with blanks or quotes is quoted,
  // its quotes escaped. The uninstaller runs it as root, so a path that would not read back as
  // itself (and so name another program) is refused.
  const std::string path = program;
  std::string line = path;
  if (line.find_first_of(" \t\"") != std::string::npos) {
    line = "\"";
    for (char c : path) line += c == '"' ? std::string("\\\"") : std::string(1, c);
    line += "\"";
  }
  std::vector<std::string> words = SplitCommandLine(line);
  if (words.size() != 1 || words[0] != path) return 0;
  line += " ";
  line += arguments != nullptr ? arguments : "";
  ProfileIni record;
  if (!record.Load(ini, nullptr)) return 0;
  for (int n = 0; n <= 254; ++n) {
    std::string key = "Program" + std::to_string(n);
    if (record.Get(kSectionApplications, key, kNoData) != kNoData) continue;
    if (!IsStorableEntry(kSectionApplications, key, line)) return 0;
    record.Set(kSectionApplications, key, line);
    return record.Save(ini, nullptr) ? 1 : 0;
  }
  return 0;
}

int RegGetVeskEncryptedValue(const char* key, const char* valueName, char* text, int textSize,
                             const uint8_t* scrambleKey) {
  if (key == nullptr || text == nullptr || textSize <= 0 || scrambleKey == nullptr) return 0;
  text[0] = '\0';
  HKEY root;
  std::string subKey;
  if (!SplitRegistryPath(key, &root, &subKey)) return 0;
  registry::Key opened;
  if (opened.Open(root, subKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  std::string data;
  if (registry::QueryValue(opened.get(), valueName != nullptr ? valueName : "", &type, &data) !=
      ERROR_SUCCESS)
    return 0;
  BYTE stored[kScrambleBlock] = {};
  std::memcpy(stored, data.data(), std::min(data.size(), kScrambleBlock));
  BYTE plain[kScrambleBlock];
  UnscrambleValue(stored, plain, scrambleKey);
  std::string value(reinterpret_cast<const char*>(plain), strnlen(reinterpret_cast<const char*>(plain), kScrambleBlock));
  CopyOut(value, text, textSize);
  return 1;
}

int RegSetVeskEncryptedValue(const char* key, const char* valueName, const char* text,
                             const uint8_t* scrambleKey) {
  if (key == nullptr || text == nullptr || scrambleKey == nullptr) return 0;
  HKEY root;
  std::string subKey;
  if (!SplitRegistryPath(key, &root, &subKey)) return 0;
  registry::Key opened;
  if (opened.Open(root, subKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 0;
  BYTE plain[kScrambleBlock] = {};
  std::memcpy(plain, text, strnlen(text, kScrambleBlock));
  BYTE stored[kScrambleBlock];
  ScrambleValue(plain, stored, scrambleKey);
  return RegSetValueEx(opened.get(), valueName != nullptr ? valueName : "", 0, REG_BINARY, stored,
                       kScrambleBlock) == ERROR_SUCCESS;
}

}  // extern "C"

namespace {

LONG CopyKeyTree(HKEY source, HKEY destination) {
  for (DWORD i = 0;; ++i) {
    std::string name, keyClass;
    LONG rc = registry::EnumKey(source, i, &name, &keyClass);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    registry::Key from, to;
    if ((rc = from.Open(source, name, KEY_READ)) != ERROR_SUCCESS) return rc;
    if ((rc = to.Create(destination, name, KEY_WRITE, nullptr, keyClass.empty() ? nullptr : keyClass.c_str())) !=
        ERROR_SUCCESS)
      return rc;
    if ((rc = CopyKeyTree(from.get(), to.get())) != ERROR_SUCCESS) return rc;
  }
  for (DWORD i = 0;; ++i) {
    registry::ValueInfo value;
    LONG rc = registry::EnumValue(source, i, &value);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return rc;
    if ((rc = registry::SetValue(destination, value.name, value.type, value.data)) != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// The key path in HKEY_LOCAL_MACHINE terms (HKEY_CLASSES_ROOT is a part of it), lower case, with a
// trailing backslash, so that one key can be recognised inside another.
std::string Canonical(HKEY root, const std::string& subKey) {
  std::string prefix = root == HKEY_CURRENT_USER ? "hkcu\\" : "hklm\\";
  if (root == HKEY_CLASSES_ROOT) prefix += "software\\classes\\";
  std::string path = prefix + base::AsciiLower(subKey);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path + "\\";
}

}  // namespace

extern "C" int RegCopyKey(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return 0;
  HKEY sourceRoot, destRoot;
  std::string sourceKey, destKey;
  if (!SplitRegistryPath(source, &sourceRoot, &sourceKey) || !SplitRegistryPath(destination, &destRoot, &destKey))
    return 0;
  // A destination inside the source would grow with the copy and never end.
  std::string from = Canonical(sourceRoot, sourceKey), to = Canonical(destRoot, destKey);
  if (to.compare(0, from.size(), from) == 0) return 0;
  registry::Key src, dst;
  if (src.Open(sourceRoot, sourceKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 0;
  if (dst.Open(destRoot, destKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return 0;
  return CopyKeyTree(src.get(), dst.get()) == ERROR_SUCCESS;
}

// --- access rights ---------------------------------------------------------------------------

namespace {

struct AclRequest {
  acl_tag_t tag;
  id_t id;
  unsigned access;  // 0 none, 1 read, 2 change, 3 full
  bool replace;
};
const AclRequest* g_aclRequest = nullptr;  // for the nftw walk; the exports run one at a time

bool ApplyAcl(const char* path, const struct stat& st, const AclRequest& req) {
  acl_t acl = acl_get_file(path, ACL_TYPE_ACCESS);
  if (acl == nullptr) return false;
  bool ok = true;
  // Replace: the named entries go, and only the account's remains beside the owner, group and
  // others, which a POSIX ACL always has.
  acl_entry_t entry, found = nullptr;
  std::vector<acl_entry_t> drop;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    void* qualifier = acl_get_qualifier(entry);
    id_t id = qualifier != nullptr ? *static_cast<id_t*>(qualifier) : static_cast<id_t>(-1);
    acl_free(qualifier);
    if (tag == req.tag && id == req.id) {
      found = entry;
    } else if (req.replace) {
      drop.push_back(entry);
    }
  }
  for (acl_entry_t e : drop)
    if (acl_delete_entry(acl, e) != 0) ok = false;
  if (ok && found == nullptr) {
    ok = acl_create_entry(&acl, &found) == 0 && acl_set_tag_type(found, req.tag) == 0 &&
         acl_set_qualifier(found, &req.id) == 0;
  }
  acl_permset_t perms;
  if (ok) ok = acl_get_permset(found, &perms) == 0 && acl_clear_perms(perms) == 0;
  if (ok && req.access >= 1) {
    // Execute only where it means something: folders (to enter them) and programs.
    bool exec = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0;
    ok = acl_add_perm(perms, ACL_READ) == 0 && (!exec || acl_add_perm(perms, ACL_EXECUTE) == 0);
    if (ok && req.access >= 2) ok = acl_add_perm(perms, ACL_WRITE) == 0;
  }
  if (ok) ok = acl_set_permset(found, perms) == 0 && acl_calc_mask(&acl) == 0 && acl_valid(acl) == 0;
  if (ok) ok = acl_set_file(path, ACL_TYPE_ACCESS, acl) == 0;
  acl_free(acl);
  return ok;
}

int WalkEntry(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || type == FTW_SLN) return 0;  // links are not followed
  if (type == FTW_NS || type == FTW_DNR) return 1;
  return ApplyAcl(path, *st, *g_aclRequest) ? 0 : 1;
}

}  // namespace

extern "C" int SetAccessPermission(const char* path, const char* account, unsigned access, unsigned flags) {
  if (path == nullptr || account == nullptr || *path == '\0' || *account == '\0') return 0;
  // Other values gave the access tool no letter, which it refused.
  if (access > 3) return 0;
  std::string target = path;
  if (target.size() > 1 && (target.back() == '/' || target.back() == '\\')) target.pop_back();

  AclRequest req{ACL_USER, 0, access, (flags & 1) != 0};
  if (const struct passwd* pw = ::getpwnam(account)) {
    req.id = pw->pw_uid;
  } else if (const struct group* gr = ::getgrnam(account)) {
    req.tag = ACL_GROUP;
    req.id = gr->gr_gid;
  } else {
    return 0;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return 0;
  if ((flags & 2) != 0 && S_ISDIR(st.st_mode)) {
    g_aclRequest = &req;
    int rc = ::nftw(target.c_str(), WalkEntry, 16, FTW_PHYS);
    g_aclRequest = nullptr;
    return rc == 0;
  }
  return ApplyAcl(target.c_str(), st, req);
}
