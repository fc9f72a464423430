// The Windows side of Graphics Capture's session settings and borderless access request, over
// recording stand-ins at the COM level (Wine has no Graphics Capture): which interface each
// call asks for, which slot it calls with which value, what it answers where the system lacks
// the interface, and that every reference taken is given back.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphics_capture_interfaces.hpp"
#include "sv-platform/graphics_capture.hpp"
#include "wgc_com_fakes.hpp"

namespace sv::platform {
namespace {

using Calls = std::vector<std::string>;
using wgc_fakes::FakeAccessOperation;
using wgc_fakes::FakeAccessStatics;
using wgc_fakes::FakeSession;

// The session functions take a WgcSession pointer, so the fake's COM pointer goes in under that
// type. The cast itself takes no reference, and no Release is paired with it here.
WgcSession* as_session(FakeSession& fake) { return static_cast<WgcSession*>(fake.session()); }

// Each row runs against two fakes: one that accepts the value, where the log is compared, and one
// that refuses it, where the HRESULT is.
TEST(Win32GraphicsCaptureSession, EachSettingGoesToItsInterfaceWithItsValue) {
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain pointer, so setters taking a bool and
        // setters taking an interval fit one table, each with its value written into the lambda.
        HResult (*call)(WgcSession*);
        // The complete log in order: a second query or an extra setter call fails the row as
        // surely as a missing one.
        Calls calls;
    } cases[] = {
        {"cursor on",
         [](WgcSession* s) { return wgc_session_set_cursor_capture_enabled(s, true); },
         {"QueryInterface Session2", "put_IsCursorCaptureEnabled 1"}},
        {"cursor off",
         [](WgcSession* s) { return wgc_session_set_cursor_capture_enabled(s, false); },
         {"QueryInterface Session2", "put_IsCursorCaptureEnabled 0"}},
        {"no border",
         [](WgcSession* s) { return wgc_session_set_border_required(s, false); },
         {"QueryInterface Session3", "put_IsBorderRequired 0"}},
        {"60 fps",
         [](WgcSession* s) { return wgc_session_set_min_update_interval(s, 166'666); },
         {"QueryInterface Session5", "put_MinUpdateInterval 166666"}},
        // A value beyond 32 bits travels whole.
        {"a long interval",
         [](WgcSession* s) { return wgc_session_set_min_update_interval(s, 0x1'2345'6789); },
         {"QueryInterface Session5", "put_MinUpdateInterval 4886718345"}},
    };
    // The intervals count 100 ns ticks: 10,000,000 / 60 cut to a whole number is 166,666. The long
    // one, 0x123456789, is 4,886,718,345; cut to 32 bits it would be logged as 591,751,049.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        EXPECT_EQ(c.call(as_session(session)), S_OK);
        EXPECT_EQ(session.calls, c.calls);
        // The one reference left is the fake's own. The interface obtained through QueryInterface
        // added another, which the setter has to release before it returns.
        EXPECT_EQ(session.references, 1);
        // The setter's own answer comes back.
        FakeSession refusing;
        // The query still succeeds here and only the setter fails, so the error has to come
        // through unchanged and the queried interface has to be released on the failure path as
        // well.
        refusing.answer = E_ACCESSDENIED;
        EXPECT_EQ(c.call(as_session(refusing)), E_ACCESSDENIED);
        EXPECT_EQ(refusing.references, 1);
    }
}

TEST(Win32GraphicsCaptureSession, ASystemWithoutTheInterfaceAnswersNoInterfaceAndCallsNothing) {
    struct Case {
        const char* name;
        // A pointer to member names the flag to switch off, so each row takes away one interface
        // and leaves the others in place.
        bool FakeSession::*lacking;
        HResult (*call)(WgcSession*);
        const char* asked;
    } cases[] = {
        {"before Session2", &FakeSession::has_session2,
         [](WgcSession* s) { return wgc_session_set_cursor_capture_enabled(s, true); },
         "QueryInterface Session2 refused"},
        {"before Session3", &FakeSession::has_session3,
         [](WgcSession* s) { return wgc_session_set_border_required(s, false); }, "QueryInterface Session3 refused"},
        {"before Session5", &FakeSession::has_session5,
         [](WgcSession* s) { return wgc_session_set_min_update_interval(s, 166'666); },
         "QueryInterface Session5 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        // This must come before the call, since the interface is asked for during the call itself.
        session.*c.lacking = false;
        EXPECT_EQ(c.call(as_session(session)), E_NOINTERFACE);
        // One entry, the refused query, is the whole log: no setter is tried after it and no other
        // interface is asked for instead.
        EXPECT_EQ(session.calls, Calls{c.asked});
        EXPECT_EQ(session.references, 1);
    }
    // A null session is answered with an error code, so callers may pass one without a crash.
    EXPECT_EQ(wgc_session_set_min_update_interval(nullptr, 1), E_POINTER);
}

// The access request: RequestAccessAsync(Borderless) at its slot, the completion handed to the
// operation, and the answer read when the operation calls it.
struct AccessRun {
    // Declared before statics, which points at it, so it is destroyed after statics.
    FakeAccessOperation operation;
    FakeAccessStatics statics;
    // One entry for each time the handler is called, so the size tells "not yet", "once" and "more
    // than once" apart.
    std::vector<WgcAccessOutcome> told;

    AccessRun() { statics.operation = &operation; }
    // The handler captures this, so the AccessRun must stay where it is, neither moved nor
    // destroyed, until the operation has finished or has let go of the handler.
    HRESULT request() {
        return wgc_abi::request_borderless_access(
            static_cast<wgc_abi::IGraphicsCaptureAccessStatics*>(statics.statics()),
            [this](const WgcAccessOutcome& outcome) { told.push_back(outcome); });
    }
};

// Follows one request from start to end: the state before the answer, the delegate's own
// QueryInterface, then the answer and the reference counts after it.
TEST(Win32GraphicsCaptureAccess, TheRequestReturnsAtOnceAndTheAnswerIsToldWhenTheOperationEnds) {
    AccessRun run;
    ASSERT_EQ(run.request(), S_OK);
    EXPECT_EQ(run.statics.calls, Calls{"RequestAccessAsync 0"});
    EXPECT_EQ(run.operation.calls, Calls{"put_Completed"});
    // request() has returned S_OK and the handler has still not run: success here means only that
    // the question was put.
    EXPECT_TRUE(run.told.empty());
    // Fatal, because the lines below call through this pointer.
    ASSERT_NE(run.operation.handler, nullptr);
    // The program's handler holds the operation while it is open: one reference beside ours.
    EXPECT_EQ(run.operation.references, 2);

    // Its delegate answers what a system thread may ask of it, and nothing else.
    void* handler = run.operation.handler;
    // The delegate is called through its raw function table, the way the system would, and not
    // through a C++ type.
    const auto& slots = FakeAccessOperation::handler_slots(handler);
    // IAgileObject is the marker by which COM knows that an object may be called from any
    // apartment without a proxy.
    for (const GUID* iid : {&wgc_fakes::IUNKNOWN, &wgc_fakes::ACCESS_COMPLETED_HANDLER, &wgc_fakes::IAGILE_OBJECT}) {
        SCOPED_TRACE(wgc_fakes::iid_name(*iid));
        void* out = nullptr;
        EXPECT_EQ(slots.QueryInterface(handler, *iid, &out), S_OK);
        EXPECT_EQ(out, handler);
        // A successful QueryInterface added a reference. Kept, it would hold the delegate, and
        // with it the operation, past the end, and the final count of 1 would fail.
        if (out != nullptr) slots.Release(out);
    }
    // A WinRT delegate derives from IUnknown directly, so even IInspectable has to be refused.
    for (const GUID* iid : {&wgc_fakes::IINSPECTABLE, &wgc_fakes::ACCESS_OPERATION, &wgc_fakes::SESSION}) {
        SCOPED_TRACE(wgc_fakes::iid_name(*iid));
        // Starts as a non-null value so that the null check below proves the refusal cleared it,
        // as COM requires.
        void* out = handler;
        EXPECT_EQ(slots.QueryInterface(handler, *iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }

    // The handler runs inside this call, which is why the outcome can be read on the next line
    // without waiting.
    EXPECT_EQ(run.operation.finish(1), S_OK);  // Completed
    ASSERT_EQ(run.told.size(), 1u);
    EXPECT_EQ(run.told[0].status, WgcAsyncStatus::Completed);
    EXPECT_EQ(run.told[0].code, S_OK);
    EXPECT_EQ(run.told[0].access, WgcAccessStatus::Allowed);
    EXPECT_EQ(run.operation.calls, (Calls{"put_Completed", "GetResults"}));
    // Everything the program took is given back, the delegate gone with the operation's hold.
    EXPECT_EQ(run.operation.references, 1);
    // The count of the operation goes from 2 back to 1, and the statics object too is left with
    // its first reference alone.
    EXPECT_EQ(run.statics.references, 1);
}

// The fake is set up with raw numbers, as the system would give them, and the outcome is compared
// with the program's own enums, so each row also checks the translation.
TEST(Win32GraphicsCaptureAccess, EachEndOfTheOperationIsToldAsItIs) {
    struct Case {
        const char* name;
        // In these rows 1 ends as Completed, 2 as Canceled and 3 as Error.
        std::int32_t status;
        // Read through GetResults, so it matters only for status 1: there 2 becomes DeniedByUser
        // and 1 becomes NotDeclaredByApp.
        std::int32_t result;
        // What GetResults itself returns. In "no result" it fails although the status is
        // Completed, and that failure becomes the outcome's code.
        HRESULT results_answer;
        // Reaches the outcome only when the status is Error and IAsyncInfo is there to be asked;
        // without it the code is the failed query's E_NOINTERFACE.
        HRESULT error_code;
        bool has_async_info;
        WgcAccessOutcome outcome;
        Calls calls;
    } cases[] = {
        {"denied by the user",
         1,
         2,
         S_OK,
         S_OK,
         true,
         {WgcAsyncStatus::Completed, HR_OK, WgcAccessStatus::DeniedByUser},
         {"put_Completed", "GetResults"}},
        {"not declared by an unpackaged program",
         1,
         1,
         S_OK,
         S_OK,
         true,
         {WgcAsyncStatus::Completed, HR_OK, WgcAccessStatus::NotDeclaredByApp},
         {"put_Completed", "GetResults"}},
        {"no result",
         1,
         0,
         wgc_fakes::ILLEGAL_METHOD_CALL,
         S_OK,
         true,
         {WgcAsyncStatus::Completed, static_cast<HResult>(wgc_fakes::ILLEGAL_METHOD_CALL),
          WgcAccessStatus::DeniedBySystem},
         {"put_Completed", "GetResults"}},
        {"an error, read through IAsyncInfo",
         3,
         0,
         S_OK,
         E_ACCESSDENIED,
         true,
         {WgcAsyncStatus::Error, static_cast<HResult>(E_ACCESSDENIED), WgcAccessStatus::DeniedBySystem},
         {"put_Completed", "QueryInterface AsyncInfo", "get_ErrorCode"}},
        {"an error without IAsyncInfo",
         3,
         0,
         S_OK,
         E_ACCESSDENIED,
         false,
         {WgcAsyncStatus::Error, static_cast<HResult>(E_NOINTERFACE), WgcAccessStatus::DeniedBySystem},
         {"put_Completed", "QueryInterface AsyncInfo refused"}},
        {"canceled",
         2,
         0,
         S_OK,
         S_OK,
         true,
         {WgcAsyncStatus::Canceled, HR_OK, WgcAccessStatus::DeniedBySystem},
         {"put_Completed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessRun run;
        // All four settings go in before the request, so they stand by the time finish() runs the
        // handler.
        run.operation.result = c.result;
        run.operation.results_answer = c.results_answer;
        run.operation.error_code = c.error_code;
        run.operation.has_async_info = c.has_async_info;
        ASSERT_EQ(run.request(), S_OK);
        EXPECT_EQ(run.operation.finish(c.status), S_OK);
        ASSERT_EQ(run.told.size(), 1u);
        EXPECT_EQ(run.told[0].status, c.outcome.status);
        EXPECT_EQ(run.told[0].code, c.outcome.code);
        // The access value is an answer only when the operation completed and GetResults
        // succeeded. In the other rows the DeniedBySystem in the table is not compared.
        if (c.outcome.status == WgcAsyncStatus::Completed && SUCCEEDED(c.outcome.code)) {
            EXPECT_EQ(run.told[0].access, c.outcome.access);
        }
        // Also shows what is left alone: a canceled operation is asked neither for results nor for
        // an error code.
        EXPECT_EQ(run.operation.calls, c.calls);
        EXPECT_EQ(run.operation.references, 1);
    }
}

TEST(Win32GraphicsCaptureAccess, ARequestThatCannotBeMadeIsReturnedAndNeverTold) {
    {
        AccessRun run;
        // RequestAccessAsync itself fails, so there is no operation to wait for and its count
        // stays at 1.
        run.statics.answer = E_ACCESSDENIED;
        EXPECT_EQ(run.request(), E_ACCESSDENIED);
        EXPECT_TRUE(run.told.empty());
        EXPECT_EQ(run.operation.references, 1);
    }
    {
        // A success without an operation.
        AccessRun run;
        // The call reports success but hands out a null operation, which has to become an error
        // and not a null dereference.
        run.statics.operation = nullptr;
        EXPECT_EQ(run.request(), E_POINTER);
        EXPECT_TRUE(run.told.empty());
    }
    {
        // An operation that refuses the handler lets go of it and of its hold at once.
        AccessRun run;
        // Any non-null value makes the slot look taken, so put_Completed refuses the program's
        // handler.
        run.operation.handler = run.operation.operation();  // "already set"
        const HRESULT hr = run.request();
        // The marker is no delegate, so it is taken out before run is destroyed.
        run.operation.handler = nullptr;
        EXPECT_EQ(hr, wgc_fakes::ILLEGAL_DELEGATE_ASSIGNMENT);
        EXPECT_TRUE(run.told.empty());
        // The refused handler and the request had each to give up their hold on the operation for
        // the count to be back at 1.
        EXPECT_EQ(run.operation.references, 1);
    }
}

// The two event delegates, which the system calls on threads of its own pool: whatever the
// host's handler throws is answered as a failure there, never let into the system's code.
TEST(Win32GraphicsCaptureEvents, WhatAHandlerThrowsIsAnsweredAsAFailure) {
    struct Case {
        const char* name;
        // Called from inside the handlers below, so the same exceptions pass through both
        // delegates.
        void (*fail)();
        HRESULT answer;
    } cases[] = {
        {"nothing", [] {}, S_OK},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"std::runtime_error", [] { throw std::runtime_error("no"); }, E_FAIL},
        {"an int", [] { throw 7; }, E_FAIL},
    };
    struct FrameHandler final : WgcFrameArrivedHandler {
        void (*fail)() = nullptr;
        std::vector<WgcFramePool*> senders;
        HResult invoke(WgcFramePool* sender) override {
            senders.push_back(sender);
            // The sender is recorded first, so a call that throws is counted too.
            fail();
            return HR_OK;
        }
    };
    struct ClosedHandler final : WgcClosedHandler {
        void (*fail)() = nullptr;
        int calls = 0;
        HResult invoke() override {
            ++calls;
            fail();
            return HR_OK;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wgc_fakes::FakeFramePool pool;
        auto frames = std::make_shared<FrameHandler>();
        frames->fail = c.fail;
        WgcEventToken token = 0;
        auto* as_pool = static_cast<WgcFramePool*>(pool.pool());
        ASSERT_EQ(wgc_pool_add_frame_arrived(as_pool, frames, &token), S_OK);
        EXPECT_EQ(token, 7);
        EXPECT_EQ(pool.raise(), c.answer);
        // Raised a second time to show that a failed call leaves the handler subscribed and able
        // to run again.
        EXPECT_EQ(pool.raise(), c.answer);
        EXPECT_EQ(frames->senders, (std::vector<WgcFramePool*>{as_pool, as_pool}));
        EXPECT_EQ(wgc_pool_remove_frame_arrived(as_pool, token), S_OK);
        // While subscribed, the delegate shares ownership of the handler. A count of 1 leaves only
        // the local pointer, so removing the event destroyed the delegate.
        EXPECT_EQ(frames.use_count(), 1) << "the delegate went with the event's reference";

        wgc_fakes::FakeItem item;
        auto closed = std::make_shared<ClosedHandler>();
        closed->fail = c.fail;
        auto* as_item = static_cast<WgcItem*>(item.item());
        ASSERT_EQ(wgc_item_add_closed(as_item, closed, &token), S_OK);
        EXPECT_EQ(item.raise(), c.answer);
        EXPECT_EQ(closed->calls, 1);
        EXPECT_EQ(wgc_item_remove_closed(as_item, token), S_OK);
        EXPECT_EQ(closed.use_count(), 1);
    }
}

// The access request's completion answers the same way when the host's handler throws.
TEST(Win32GraphicsCaptureAccess, AHandlerThatThrowsIsAnsweredAsAFailure) {
    // Set up by hand because AccessRun's handler records the outcome, while this one has to throw.
    FakeAccessOperation operation;
    FakeAccessStatics statics;
    statics.operation = &operation;
    ASSERT_EQ(
        wgc_abi::request_borderless_access(static_cast<wgc_abi::IGraphicsCaptureAccessStatics*>(statics.statics()),
                                           [](const WgcAccessOutcome&) { throw std::bad_alloc(); }),
        S_OK);
    EXPECT_EQ(operation.finish(1), E_OUTOFMEMORY);
    // The exception must not skip the cleanup: the operation's reference is given back on this
    // path too.
    EXPECT_EQ(operation.references, 1);
}

}  // namespace
}  // namespace sv::platform
