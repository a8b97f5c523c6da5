// Values, dispatch, error information and connection points inside one process.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/com/tests/test_object.h"

using namespace merrowtide::com;
using merrowtide::com::test::RecordingSink;
using merrowtide::com::test::TestObject;

namespace {

// ---- Variant conversions ----------------------------------------------------------------------

struct ChangeCase {
  const char* what;
  Variant from;
  VARTYPE to;
  HRESULT hr;
  Variant expect;
};

TEST(VariantTest, ChangeTypeFollowsTheAutomationRules) {
  const std::vector<ChangeCase> cases = {
      // strings from the command line become numbers, booleans and dates
      {"decimal string to I4", Variant("42"), VT_I4, S_OK, Variant(42)},
      {"blanks around a number", Variant(" -7 "), VT_I4, S_OK, Variant(-7)},
      {"non-number to I4", Variant("4x"), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
      {"I4 overflow", Variant("2147483648"), VT_I4, DISP_E_OVERFLOW, Variant()},
      {"negative to UI4", Variant(-1), VT_UI4, DISP_E_OVERFLOW, Variant()},
      {"string true to BOOL", Variant("True"), VT_BOOL, S_OK, Variant(true)},
      {"string 0 to BOOL", Variant("0"), VT_BOOL, S_OK, Variant(false)},
      {"date text", Variant("2001-02-03 04:05:06"), VT_DATE, S_OK, Variant(DATE{36925.1702083333})},
      // doubles round half to even
      {"2.5 to I4", Variant(2.5), VT_I4, S_OK, Variant(2)},
      {"3.5 to I4", Variant(3.5), VT_I4, S_OK, Variant(4)},
      {"NaN to I4", Variant(std::nan("")), VT_I4, DISP_E_OVERFLOW, Variant()},
      // to strings
      {"I4 to BSTR", Variant(-12), VT_BSTR, S_OK, Variant("-12")},
      {"BOOL to BSTR", Variant(true), VT_BSTR, S_OK, Variant("True")},
      {"empty to BSTR", Variant(), VT_BSTR, S_OK, Variant("")},
      // what does not convert
      {"null to I4", Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
      {"error to BSTR", Variant::Error(E_FAIL), VT_BSTR, DISP_E_TYPEMISMATCH, Variant()},
      {"string to object", Variant("x"), VT_DISPATCH, DISP_E_TYPEMISMATCH, Variant()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Variant out;
    EXPECT_EQ(c.from.ChangeType(c.to, &out), c.hr);
    if (c.hr != S_OK) continue;
    ASSERT_EQ(out.vt(), c.expect.vt());
    if (out.vt() == VT_DATE) {
      EXPECT_NEAR(out.AsDouble(), c.expect.AsDouble(), 1e-9);
    } else {
      EXPECT_EQ(out, c.expect);
    }
  }
}

TEST(VariantTest, ArraysKeepTheirBoundsAndObjectsTheirIdentity) {
  auto obj = MakeObject<TestObject>();
  SafeArray a;
  a.elementType = VT_VARIANT;
  a.lowerBound = 1;
  a.elements = {Variant(1), Variant("two"), Variant(static_cast<IDispatch*>(obj.get()))};
  Variant v(a);
  EXPECT_EQ(v.vt(), VT_ARRAY | VT_VARIANT);
  Variant copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_EQ(copy.AsArray().lowerBound, 1);
  EXPECT_EQ(Identity(copy.AsArray().elements[2].AsObject()).get(),
            Identity(static_cast<ITestObject*>(obj.get())).get());
}

// ---- Dates --------------------------------------------------------------------------------

struct DateCase {
  uint16_t y, mo, d, h, mi, s;
  double date;
};

TEST(DateTest, SystemTimeAndDateAgreeBothWays) {
  const std::vector<DateCase> cases = {
      {1899, 12, 30, 0, 0, 0, 0.0},       // the origin
      {1900, 1, 1, 0, 0, 0, 2.0},
      {1899, 12, 29, 6, 0, 0, -1.25},     // before the origin the fraction still counts forward
      {2000, 1, 1, 12, 0, 0, 36526.5},
      {2024, 2, 29, 23, 59, 59, 45351.999988425925},
      {100, 1, 1, 0, 0, 0, -657434.0},
      {9999, 12, 31, 0, 0, 0, 2958465.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.mo) + "-" + std::to_string(c.d));
    SystemTime st;
    st.wYear = c.y, st.wMonth = c.mo, st.wDay = c.d, st.wHour = c.h, st.wMinute = c.mi,
    st.wSecond = c.s;
    DATE d;
    ASSERT_TRUE(DateFromSystemTime(st, &d));
    EXPECT_NEAR(d.value, c.date, 1e-9);
    SystemTime back;
    ASSERT_TRUE(SystemTimeFromDate(DATE{c.date}, &back));
    EXPECT_EQ(back.wYear, c.y);
    EXPECT_EQ(back.wMonth, c.mo);
    EXPECT_EQ(back.wDay, c.d);
    EXPECT_EQ(back.wHour, c.h);
    EXPECT_EQ(back.wMinute, c.mi);
    EXPECT_EQ(back.wSecond, c.s);
  }
  SystemTime bad;
  bad.wYear = 2023, bad.wMonth = 2, bad.wDay = 29;
  DATE d;
  EXPECT_FALSE(DateFromSystemTime(bad, &d));
  EXPECT_FALSE(SystemTimeFromDate(DATE{1e9}, &bad));
  EXPECT_EQ(FormatDate(DateFromUnixTime(0)), "1970-01-01 00:00:00");
  EXPECT_DOUBLE_EQ(UnixTimeFromDate(DateFromUnixTime(1700000000)), 1700000000);
}

// ---- Dispatch -----------------------------------------------------------------------------

TEST(DispatchTest, OneObjectByInterfaceByDispidAndByName) {
  auto obj = MakeObject<TestObject>("first");
  ComPtr<IDispatch> disp;
  ASSERT_EQ(obj.As(&disp), S_OK);

  DISPID id;
  ASSERT_EQ(disp->GetIDsOfNames("nAmE", &id), S_OK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(disp->GetIDsOfNames("Nope", &id), DISP_E_UNKNOWNNAME);

  Variant value("second");
  ASSERT_EQ(disp->Invoke(1, DISPATCH_PROPERTYPUT, std::span(&value, 1), nullptr, nullptr, nullptr), S_OK);
  std::string name;
  ASSERT_EQ(obj->get_Name(&name), S_OK);
  EXPECT_EQ(name, "second");

  Variant result;
  ASSERT_EQ(disp->Invoke(1, DISPATCH_PROPERTYGET, {}, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result, Variant("second"));

  // A method returning a new object hands back a reference the caller owns.
  Variant arg("kid");
  ASSERT_EQ(disp->Invoke(3, DISPATCH_METHOD, std::span(&arg, 1), &result, nullptr, nullptr), S_OK);
  ASSERT_EQ(result.vt(), VT_DISPATCH);
  ComPtr<ITestObject> kid;
  ASSERT_EQ(QueryInto(result.AsObject(), &kid), S_OK);
  ASSERT_EQ(kid->get_Name(&name), S_OK);
  EXPECT_EQ(name, "kid");

  // The indexed property: 0 gives the first, past the end S_FALSE with no result.
  Variant index(0);
  ASSERT_EQ(disp->Invoke(0, DISPATCH_PROPERTYGET, std::span(&index, 1), &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt(), VT_DISPATCH);
  index = Variant(2);
  result = Variant();
  EXPECT_EQ(disp->Invoke(0, DISPATCH_PROPERTYGET, std::span(&index, 1), &result, nullptr, nullptr), S_FALSE);
  EXPECT_EQ(result.vt(), VT_DISPATCH);
  EXPECT_EQ(result.AsObject(), nullptr);
}

struct BadCall {
  const char* what;
  DISPID id;
  WORD flags;
  std::vector<Variant> args;
  HRESULT hr;
  uint32_t argErr;
};

TEST(DispatchTest, BadCallsAreRefusedBeforeTheMemberRuns) {
  auto obj = MakeObject<TestObject>();
  const std::vector<BadCall> cases = {
      {"unknown member", 99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 0},
      {"method called as a put", 4, DISPATCH_PROPERTYPUT, {Variant(1)}, DISP_E_MEMBERNOTFOUND, 0},
      {"too many arguments", 4, DISPATCH_METHOD, {Variant(1)}, DISP_E_BADPARAMCOUNT, 0},
      {"too few arguments", 3, DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT, 0},
      {"string for an index", 0, DISPATCH_PROPERTYGET, {Variant("first")}, DISP_E_TYPEMISMATCH, 0},
      {"object for a name", 3, DISPATCH_METHOD, {Variant(static_cast<IDispatch*>(obj.get()))},
       DISP_E_TYPEMISMATCH, 0},
      {"index out of range", 0, DISPATCH_PROPERTYGET, {Variant(1e12)}, DISP_E_OVERFLOW, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Variant result;
    uint32_t argErr = 77;
    EXPECT_EQ(obj->Invoke(c.id, c.flags, c.args, &result, nullptr, &argErr), c.hr);
    if (c.hr == DISP_E_TYPEMISMATCH || c.hr == DISP_E_OVERFLOW) {
      EXPECT_EQ(argErr, c.argErr);
    }
  }
  int32_t count = -1;
  ASSERT_EQ(obj->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);  // no refused call reached Increment
}

TEST(DispatchTest, AFailingMemberCarriesItsErrorInformation) {
  auto obj = MakeObject<TestObject>();
  // Direct call: the HRESULT plus the thread's error information.
  EXPECT_EQ(obj->Fail("List not found."), static_cast<HRESULT>(0x80040200u));
  ErrorInfo info;
  ASSERT_TRUE(GetErrorInfo(&info));
  EXPECT_EQ(info.description, "List not found.");
  EXPECT_EQ(info.source, "Merrowtide.TestObject");
  EXPECT_EQ(info.iid, ITestObject::kIID);
  EXPECT_FALSE(GetErrorInfo(&info));  // taken once

  // Late-bound: DISP_E_EXCEPTION with the member's code in the exception information.
  Variant arg("User not found.");
  ExcepInfo ex;
  EXPECT_EQ(obj->Invoke(5, DISPATCH_METHOD, std::span(&arg, 1), nullptr, &ex, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, static_cast<HRESULT>(0x80040200u));
  EXPECT_EQ(ex.description, "User not found.");
  EXPECT_EQ(ex.source, "Merrowtide.TestObject");
}

TEST(DispatchTest, BooleansKeepTheCallersValueAndDatesTheirType) {
  auto obj = MakeObject<TestObject>();
  // A VT_BOOL holding 1 (not -1) reaches the member as 1, as a direct call would.
  Variant one(static_cast<VARIANT_BOOL>(1));
  ASSERT_EQ(obj->Invoke(8, DISPATCH_PROPERTYPUT, std::span(&one, 1), nullptr, nullptr, nullptr), S_OK);
  VARIANT_BOOL flag;
  ASSERT_EQ(obj->get_Flag(&flag), S_OK);
  EXPECT_EQ(flag, 1);
  // An integer converts by the rule (non-zero is true, -1).
  Variant five(5);
  ASSERT_EQ(obj->Invoke(8, DISPATCH_PROPERTYPUT, std::span(&five, 1), nullptr, nullptr, nullptr), S_OK);
  ASSERT_EQ(obj->get_Flag(&flag), S_OK);
  EXPECT_EQ(flag, VARIANT_TRUE);
  Variant when;
  ASSERT_EQ(obj->Invoke(9, DISPATCH_PROPERTYGET, {}, &when, nullptr, nullptr), S_OK);
  EXPECT_EQ(when.vt(), VT_DATE);
  EXPECT_EQ(FormatDate(DATE{when.AsDouble()}), "2001-02-03 04:05:06");
}

// ---- Connection points --------------------------------------------------------------------

class FailingSink : public Object<FailingSink, IDispatch> {
 public:
  HRESULT QueryOtherInterface(REFIID iid, void** out) {
    *out = nullptr;
    if (iid != DIID_DTestEvents) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, WORD, std::span<const Variant>, Variant*, ExcepInfo*, uint32_t*) override {
    ++calls;
    return E_FAIL;
  }
  int calls = 0;
};

TEST(ConnectionPointTest, EverySinkHearsEveryEventAndAFailingOneStopsNobody) {
  auto obj = MakeObject<TestObject>();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(obj.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(ITestObject::kIID, cp.put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(DIID_DTestEvents, cp.put()), S_OK);

  auto failing = MakeObject<FailingSink>();
  auto a = MakeObject<RecordingSink>();
  auto b = MakeObject<RecordingSink>();
  uint32_t cf, ca, cb;
  ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(failing.get()), &cf), S_OK);
  ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(a.get()), &ca), S_OK);
  ASSERT_EQ(cp->Advise(static_cast<IDispatch*>(b.get()), &cb), S_OK);
  // An object that does not answer the event interface is refused.
  EXPECT_EQ(cp->Advise(static_cast<ITestObject*>(obj.get()), &cf), CONNECT_E_CANNOTCONNECT);

  ASSERT_EQ(obj->Increment(), S_OK);
  ASSERT_EQ(obj->Increment(), S_OK);
  EXPECT_EQ(failing->calls, 2);
  EXPECT_TRUE(a->WaitFor([](int n, int, int32_t last) { return n == 2 && last == 2; }, std::chrono::milliseconds(0)));
  EXPECT_TRUE(b->WaitFor([](int n, int, int32_t last) { return n == 2 && last == 2; }, std::chrono::milliseconds(0)));

  ASSERT_EQ(cp->Unadvise(ca), S_OK);
  EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(obj->Increment(), S_OK);
  EXPECT_TRUE(a->WaitFor([](int n, int, int32_t) { return n == 2; }, std::chrono::milliseconds(0)));
  EXPECT_TRUE(b->WaitFor([](int n, int, int32_t) { return n == 3; }, std::chrono::milliseconds(0)));
}

}  // namespace
