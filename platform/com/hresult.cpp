#include "platform/com/hresult.h"

#include <cstdio>

namespace merrowtide::com {

std::string HResultText(HRESULT hr) {
  switch (hr) {
    case S_OK: return "The operation completed successfully.";
    case S_FALSE: return "The operation completed with a false result.";
    case E_NOTIMPL: return "Not implemented.";
    case E_NOINTERFACE: return "No such interface supported.";
    case E_POINTER: return "Invalid pointer.";
    case E_ABORT: return "Operation aborted.";
    case E_FAIL: return "Unspecified error.";
    case E_UNEXPECTED: return "Catastrophic failure.";
    case E_ACCESSDENIED: return "Access is denied.";
    case E_HANDLE: return "The handle is invalid.";
    case E_OUTOFMEMORY: return "Not enough storage is available to complete this operation.";
    case E_INVALIDARG: return "The parameter is incorrect.";
    case CLASS_E_NOAGGREGATION: return "Class does not support aggregation.";
    case CLASS_E_CLASSNOTAVAILABLE: return "ClassFactory cannot supply requested class.";
    case REGDB_E_READREGDB: return "Could not read key from registry.";
    case REGDB_E_WRITEREGDB: return "Could not write key to registry.";
    case REGDB_E_CLASSNOTREG: return "Class not registered.";
    case CO_E_CLASSSTRING: return "Invalid class string.";
    case CO_E_DLLNOTFOUND: return "The library of the class could not be found.";
    case CO_E_ERRORINDLL: return "Error in the library of the class.";
    case CO_E_OBJNOTCONNECTED: return "Object is not connected to server.";
    case CO_E_SERVER_EXEC_FAILURE: return "Server execution failed.";
    case RPC_E_SERVER_DIED: return "The server stopped while the call was being made.";
    case RPC_E_INVALID_DATAPACKET: return "The data packet with the call was not valid.";
    case RPC_E_SERVERFAULT: return "The server threw an exception.";
    case RPC_E_DISCONNECTED: return "The object invoked has disconnected from its clients.";
    case RPC_E_ACCESS_DENIED: return "Access denied.";
    case RPC_E_TIMEOUT: return "The operation timed out.";
    case DISP_E_UNKNOWNINTERFACE: return "Unknown interface.";
    case DISP_E_MEMBERNOTFOUND: return "Member not found.";
    case DISP_E_PARAMNOTFOUND: return "Parameter not found.";
    case DISP_E_TYPEMISMATCH: return "Type mismatch.";
    case DISP_E_UNKNOWNNAME: return "Unknown name.";
    case DISP_E_NONAMEDARGS: return "No named arguments.";
    case DISP_E_BADVARTYPE: return "Bad variable type.";
    case DISP_E_EXCEPTION: return "Exception occurred.";
    case DISP_E_OVERFLOW: return "Out of present range.";
    case DISP_E_BADINDEX: return "Invalid index.";
    case DISP_E_BADPARAMCOUNT: return "Invalid number of parameters.";
    case CONNECT_E_NOCONNECTION: return "There is no connection for this connection ID.";
    case CONNECT_E_ADVISELIMIT: return "The connection limit has been reached.";
    case CONNECT_E_CANNOTCONNECT: return "Cannot connect: the sink does not support the interface.";
    // The two that reaching another computer adds.
    case HRESULT_FROM_WIN32(53): return "The network path was not found.";
    case HRESULT_FROM_WIN32(1722): return "The RPC server is unavailable.";
    default: return "";
  }
}

std::string HResultHex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace merrowtide::com
