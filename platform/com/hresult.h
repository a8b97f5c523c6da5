// HRESULT: the 32-bit result code every object call returns. Bit 31 set means failure; the values
// are those of the Windows object model, so codes that callers compare against (S_FALSE,
// E_POINTER, DISP_E_EXCEPTION, 0x80040000 + n) keep their meaning.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/windows_types.h"

using HRESULT = int32_t;
using SCODE = HRESULT;
using ULONG = uint32_t;
using DISPID = int32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MAKE_HRESULT(unsigned severity, unsigned facility, unsigned code) {
  return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error) {
  return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}
constexpr unsigned HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }
constexpr unsigned HRESULT_FACILITY(HRESULT hr) {
  return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu;
}

constexpr unsigned FACILITY_ITF = 4;

#define MT_HR(x) static_cast<HRESULT>(x##u)
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MT_HR(0x80004001);
constexpr HRESULT E_NOINTERFACE = MT_HR(0x80004002);
constexpr HRESULT E_POINTER = MT_HR(0x80004003);
constexpr HRESULT E_ABORT = MT_HR(0x80004004);
constexpr HRESULT E_FAIL = MT_HR(0x80004005);
constexpr HRESULT E_UNEXPECTED = MT_HR(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MT_HR(0x80070005);
constexpr HRESULT E_HANDLE = MT_HR(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MT_HR(0x8007000E);
constexpr HRESULT E_INVALIDARG = MT_HR(0x80070057);

constexpr HRESULT CLASS_E_NOAGGREGATION = MT_HR(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MT_HR(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = MT_HR(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = MT_HR(0x80040151);
constexpr HRESULT REGDB_E_CLASSNOTREG = MT_HR(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = MT_HR(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = MT_HR(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MT_HR(0x800401F9);
constexpr HRESULT CO_E_OBJNOTCONNECTED = MT_HR(0x800401FD);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MT_HR(0x80080005);

constexpr HRESULT RPC_E_SERVER_DIED = MT_HR(0x80010007);
constexpr HRESULT RPC_E_INVALID_DATAPACKET = MT_HR(0x80010009);
constexpr HRESULT RPC_E_SERVERFAULT = MT_HR(0x80010105);
constexpr HRESULT RPC_E_DISCONNECTED = MT_HR(0x80010108);
constexpr HRESULT RPC_E_ACCESS_DENIED = MT_HR(0x8001011B);
constexpr HRESULT RPC_E_TIMEOUT = MT_HR(0x8001011F);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MT_HR(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MT_HR(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MT_HR(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MT_HR(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MT_HR(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MT_HR(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = MT_HR(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = MT_HR(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MT_HR(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MT_HR(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MT_HR(0x8002000E);

constexpr HRESULT CONNECT_E_NOCONNECTION = MT_HR(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MT_HR(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MT_HR(0x80040202);
#undef MT_HR

namespace merrowtide::com {

// A short English text for the codes above ("" when the code is not one of them), used where the
// system would show the system's message text for an HRESULT.
std::string HResultText(HRESULT hr);

// "0x80020009" form used in log lines and the script host's messages.
std::string HResultHex(HRESULT hr);

}  // namespace merrowtide::com
