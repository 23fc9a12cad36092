/*
 * Tests the named pipe endpoint with both ends in one process. Each test uses a pipe name of its
 * own, and accept runs on a second thread while the test's thread dials or closes; what accept
 * returned is read only after the join. Dial hands out a connection only if LocalSystem owns the
 * pipe, so the tests that expect it to succeed need an account that may give a pipe that owner.
 */
#include <windows.h>
// windows.h first: the others build on its types.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <thread>

#include "pipe/pipe.hpp"

namespace ovrin::pipe {
namespace {

// A pipe name of this run alone.
std::string unique(const char* what) {
    // The process ID separates runs that overlap, and the word separates the tests within one:
    // "serve" in process 1234 ends in serve-1234.
    return std::string(R"(\\.\pipe\ovrin-test-)") + what + "-" +
           std::to_string(GetCurrentProcessId());
}

// Gives owner, group and access list as one string, or an empty string on failure, which then
// fails the comparison. Windows allocates both the descriptor and the text, and the caller frees
// each with LocalFree.
std::string sddlOf(HANDLE h) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(
            h, SE_KERNEL_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return {};
    LPSTR text = nullptr;
    std::string out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

TEST(pipeWindows, DialsServesAndKnowsThePeer) {
    auto where = unique("serve");
    auto l = Listener::listen(where);
    ASSERT_TRUE(l) << l.error().message();
    std::unique_ptr<Conn> served;
    std::thread t([&] {
        auto c = (*l)->accept();
        // A failed ASSERT here leaves only the lambda; the test itself notices through the check
        // on served after the join.
        ASSERT_TRUE(c) << c.error().message();
        served = std::move(*c);
    });
    auto c = Dial(where);
    t.join();
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(served);
    EXPECT_EQ((*c)->where(), where);

    const std::string ask = "state\n";
    ASSERT_TRUE((*c)->write({reinterpret_cast<const uint8_t*>(ask.data()), ask.size()}));
    uint8_t buf[64];
    auto n = served->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), ask);

    EXPECT_EQ(Process(*served), GetCurrentProcessId());
    auto who = Client(*served);
    ASSERT_TRUE(who) << who.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(who->rfind("S-1-", 0), 0u) << *who;
    EXPECT_EQ(Owner(Process(*served)), *who);
    auto image = Image(GetCurrentProcessId());
    // Ties the test to the name of its executable; renaming the program means changing this
    // string.
    EXPECT_NE(image.find("pipe_windows_test.exe"), std::string::npos) << image;
    EXPECT_TRUE(Admitted(*served));

    // The client's end: nothing more to read, then the end of the stream.
    (*c)->setDeadline(base::SteadyClock::now() + std::chrono::milliseconds(100));
    // On the timeout the stream cancels the read and waits for it to finish, so buf is free for
    // reuse afterwards.
    auto idle = (*c)->read(buf);
    ASSERT_FALSE(idle);
    EXPECT_TRUE(idle.error().is(base::kDeadlineExceeded)) << idle.error().message();
    (*c)->close();
    auto end = served->read(buf);
    ASSERT_FALSE(end);
    // The closed client end shows up as a broken pipe, which read turns into the end of the
    // stream.
    EXPECT_TRUE(end.error().is(base::kEndOfStream)) << end.error().message();
    EXPECT_EQ(Process(**c), 0u);
    EXPECT_TRUE(Client(**c).error().is(kNoHandle));
}

TEST(pipeWindows, CarriesItsSecurityDescriptorAndRefusesASecondListener) {
    auto where = unique("second");
    auto l = Listener::listen(where);
    ASSERT_TRUE(l) << l.error().message();
    std::unique_ptr<Conn> served;
    std::thread t([&] {
        if (auto c = (*l)->accept()) served = std::move(*c);
    });
    // Can succeed before accept is called, because listen has already created the first instance.
    auto c = Dial(where);
    ASSERT_TRUE(c) << c.error().message();
    // An exact text comparison, so kSecurityDescriptor must be written just as Windows prints it
    // back.
    EXPECT_EQ(sddlOf(reinterpret_cast<HANDLE>((*c)->handle())), kSecurityDescriptor);
    t.join();

    auto again = Listener::listen(where);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().osError(), ERROR_ACCESS_DENIED) << again.error().message();
}

TEST(pipeWindows, RefusesAPipeSomebodyElseMade) {
    // A squatter's pipe with the default descriptor: owned by this user.
    auto where = unique("squat");
    // Widening char by char is right only for ASCII, which is all that unique puts in.
    std::wstring name(where.begin(), where.end());
    HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto c = Dial(where);
    // Held until Dial is done, since the name disappears with its last handle, and closed before
    // the ASSERT, which could leave the function early.
    CloseHandle(h);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(kNotService)) << c.error().message();
}

TEST(pipeWindows, ClosingEndsAcceptAndNothingIsThereToDial) {
    auto where = unique("close");
    auto l = Listener::listen(where);
    ASSERT_TRUE(l) << l.error().message();
    // Starts as a different failure, so kClosed can only have come from accept.
    base::Result<std::unique_ptr<Conn>> got = base::fail("not yet");
    std::thread t([&] { got = (*l)->accept(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*l)->close();
    t.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kClosed));

    auto start = std::chrono::steady_clock::now();
    // accept closed its waiting instance on the way out, so no instance is left. Dial retries only
    // when all instances are busy and should give up at once; the time check bounds it.
    auto c = Dial(where);
    EXPECT_FALSE(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDialLimit + std::chrono::seconds(1));
    EXPECT_EQ(Owner(0), "");
    EXPECT_EQ(Image(0), "");
}

}  // namespace
}  // namespace ovrin::pipe
