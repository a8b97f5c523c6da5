// The sections and values of the uninstall record that the installer library writes and the
// uninstaller hook reads back.
#pragma once

namespace merrowtide::install {

inline constexpr char kSectionProgramsRemove[] = "Executed Programs Remove";
inline constexpr char kSectionApplications[] = "Executed Applications";
inline constexpr char kSectionOdbcRemove[] = "ODBC Remove";
inline constexpr char kSectionServiceRemove[] = "Service Remove";
inline constexpr char kSectionVirtualRoots[] = "Virtual Roots Remove";
inline constexpr char kSectionVirtualRootApps[] = "Virtual Root Applications Remove";

inline constexpr char kValueService[] = "NTSERVICE";
inline constexpr char kValueIis3Root[] = "IIS30ROOT";
inline constexpr char kValueIis4Root[] = "IIS40ROOT";
inline constexpr char kValueIis4App[] = "IIS40VIRTUALAPP";

// The default that tells an absent key from an empty one.
inline constexpr char kNoData[] = "@!%NODATA%!@";

// The IIS 3 virtual roots, below HKEY_LOCAL_MACHINE.
inline constexpr char kVirtualRootsKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots";

}  // namespace merrowtide::install
