// The self-check of the Qt-free Windows parts, built with MinGW-w64 and run under wine by
// scripts/checks/windows-host: the host's window pieces, clipboard and ceremony runner, the
// security library's Windows Hello keys, the loader of the security library, the per-thread
// objects of the shared base and the credential store behind the secure key store. Run as
//   windows_self_check.exe --demo "two words"
// beside loader\lib.dll, whose dependency loader\dep.dll is not beside the program. Prints each
// failed check, and each check the system cannot run with the reason, and exits with 1 when any
// failed. A skipped check never counts as passed.

#include "app/core/windows/credential_store.h"
#include "app/core/windows/library_loader.h"
#include "base/thread_scratch.h"
#include "host/platform/host_platform.h"
#include "host/platform/windows/webauthn_runner.h"
#include "host/platform/windows/win_clipboard.h"
#include "host/platform/windows/win_window.h"
#include "security/library/windows/passport_keys.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int g_passed = 0;
int g_failed = 0;
int g_skipped = 0;

void expect(bool condition, const char* what)
{
    if (condition) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAILED: %s\n", what);
    }
}

// A check this system cannot run: said with its reason, counted apart from those that passed.
void skip(const char* what, const char* reason)
{
    ++g_skipped;
    std::printf("SKIPPED: %s (%s)\n", what, reason);
}

std::wstring programFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

void checkThemeMessages()
{
    using quorvane::host::windows::isThemeChangeMessage;
    MSG message{};
    message.message = 0x0320;  // WM_DWMCOLORIZATIONCOLORCHANGED
    expect(isThemeChangeMessage(message), "a colour change of the window manager reaches the title bar");
    message.message = WM_SETTINGCHANGE;
    message.lParam = reinterpret_cast<LPARAM>(L"ImmersiveColorSet");
    expect(isThemeChangeMessage(message), "a switch between light and dark mode reaches the title bar");
    message.lParam = reinterpret_cast<LPARAM>(L"Policy");
    expect(!isThemeChangeMessage(message), "another setting change leaves the title bar alone");
    message.lParam = 0;
    expect(!isThemeChangeMessage(message), "a setting change without an area leaves the title bar alone");
}

void checkArguments()
{
    const std::vector<std::u16string> arguments = quorvane::host::programArguments(0, nullptr);
    expect(arguments == std::vector<std::u16string>{u"--demo", u"two words"},
           "the arguments after the program name arrive as the system split them");
}

void checkWindowServices()
{
    const HWND window = CreateWindowExW(0, L"STATIC", L"Velmaris", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                        nullptr, nullptr, nullptr);
    expect(window != nullptr, "a top-level window can be made");
    if (!window)
        return;
    quorvane::host::applySystemTheme(reinterpret_cast<quorvane::host::NativeWindow>(window));
    {
        quorvane::host::PlatformServices platform =
            quorvane::host::createHostServices(reinterpret_cast<quorvane::host::NativeWindow>(window));
        expect(platform.services.ceremonies && platform.services.clipboard && platform.services.clipboardTimer &&
                   platform.messageHook,
               "the host services exist");
        expect(platform.services.clipboardTimer->start(60'000, [] {}), "the clipboard timer starts");
        platform.services.clipboardTimer->stop();
    }

    quorvane::host::windows::WinClipboard clipboard(window);
    expect(clipboard.open(), "the clipboard opens");
    expect(clipboard.empty(), "the clipboard empties");
    expect(clipboard.putProtectedText(u"s3cret"), "the protected text is written");
    clipboard.close();
    const std::string mark = clipboard.contentMark();
    expect(clipboard.ownedByUs(), "the window owns what it wrote");
    expect(OpenClipboard(nullptr) != FALSE, "another reader opens the clipboard");
    const auto* text = static_cast<const wchar_t*>(GlobalLock(GetClipboardData(CF_UNICODETEXT)));
    expect(text && std::wstring(text) == L"s3cret", "the text reads back");
    if (text)
        GlobalUnlock(GetClipboardData(CF_UNICODETEXT));
    for (const wchar_t* format : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                  L"CanUploadToCloudClipboard"}) {
        const HANDLE data = GetClipboardData(RegisterClipboardFormatW(format));
        const auto* value = data ? static_cast<const DWORD*>(GlobalLock(data)) : nullptr;
        expect(value && *value == 0, "each protection format holds a 32-bit zero");
        if (value)
            GlobalUnlock(data);
    }
    CloseClipboard();
    expect(clipboard.contentMark() == mark, "reading leaves the mark alone");

    // A cancel before the ceremony starts ends it without a prompt, whether or not the system
    // offers Windows Hello.
    const char* cancelled = "a ceremony cancelled before it started does not run";
    quorvane::host::windows::WebAuthnRunner runner(window);
    if (runner.beginOperation()) {
        runner.cancelOperation();
        quorvane::host::CeremonyRequest request;
        request.rpId = u"example.org";
        request.clientData = {1};
        request.credentialId = {1};
        request.kind = quorvane::host::CeremonyKind::Get;
        expect(runner.run(request).status == quorvane::host::CeremonyStatus::NotCompleted, cancelled);
    } else {
        skip(cancelled, "the system has no WebAuthn API (webauthn.dll) to start a ceremony with");
    }
    DestroyWindow(window);
}

void checkHelloKeys()
{
    using quorvane::security::HelloStatus;
    using quorvane::security::windows::PassportKeys;
    const std::wstring path = PassportKeys::keyPath("00ff");
    expect(path.rfind(L"S-1-", 0) == 0, "a key path starts with the user's SID");
    const std::wstring suffix = L"//Velmaris/LocalUnlock/00ff";
    expect(path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0,
           "a key path ends in the program's own domain and the key's name");
    // Without Windows Hello every use of a key says so, and nothing is left behind.
    const char* noKey = "no key is made without Windows Hello";
    const char* noSignature = "nothing is signed without Windows Hello";
    const char* noRemoval = "removal without Windows Hello has nothing to do";
    PassportKeys keys;
    if (keys.available()) {
        // Wine's key storage opens any provider, the Windows Hello one included.
        for (const char* what : {noKey, noSignature, noRemoval})
            skip(what, "the Windows Hello key provider opens here, so this is no system without it");
        return;
    }
    unsigned char digest[quorvane::security::kHelloDigestBytes] = {};
    unsigned char signature[quorvane::security::kMaxHelloSignatureBytes];
    std::size_t size = 1;
    expect(keys.create("00ff", 1) == HelloStatus::Unavailable, noKey);
    expect(keys.sign("00ff", 1, digest, signature, size) == HelloStatus::Unavailable && size == 0, noSignature);
    expect(keys.remove("00ff") == HelloStatus::Unavailable, noRemoval);
}

void checkLoader()
{
    using quorvane::windows::loadLibraryBesideProgram;
    const std::wstring folder = programFolder();
    const std::wstring library = folder + L"\\loader\\lib.dll";
    const std::wstring besideProgram = folder + L"\\dep.dll";
    DeleteFileW(besideProgram.c_str());
    // The dependency lies beside the library and in the current folder, but not beside the
    // program: neither place is searched.
    SetCurrentDirectoryW((folder + L"\\loader").c_str());
    expect(loadLibraryBesideProgram(library.c_str()) == nullptr,
           "a dependency beside the library or in the current folder is not loaded");
    SetCurrentDirectoryW(folder.c_str());

    expect(CopyFileW((folder + L"\\loader\\dep.dll").c_str(), besideProgram.c_str(), FALSE) != FALSE,
           "the dependency is put beside the program");
    const HMODULE loaded = loadLibraryBesideProgram(library.c_str());
    expect(loaded != nullptr, "a dependency beside the program is loaded");
    if (loaded) {
        using Value = int (*)();
        const auto value = reinterpret_cast<Value>(reinterpret_cast<void*>(GetProcAddress(loaded, "lib_value")));
        expect(value && value() == 42, "the library answers through its dependency");
        FreeLibrary(loaded);
    }
    DeleteFileW(besideProgram.c_str());
}

// A per-thread object that can tell, when it ends, whether its memory was still its own.
struct ThreadCanary {
    static constexpr char kMark = 0x5a;
    static inline std::atomic<int> s_endedIntact{0};
    static inline std::atomic<int> s_endedDamaged{0};

    char mark[96];
    std::vector<std::string> words;

    ThreadCanary() { std::memset(mark, kMark, sizeof mark); }
    ~ThreadCanary()
    {
        bool intact = words.size() == 3 && words.back() == std::string(40, 'w');
        for (const char byte : mark)
            intact = intact && byte == kMark;
        ++(intact ? s_endedIntact : s_endedDamaged);
    }
};

// Threads that wait until all of them have arrived. Not std::latch: this toolchain's library builds
// it on an atomic wait that has no native wait on Windows, and under wine it lost wake-ups (two of
// four threads stayed waiting after all had arrived, about one run in ten), so the check hung.
class Meeting {
public:
    explicit Meeting(int expected)
        : m_missing(expected)
    {
    }

    void arriveAndWait()
    {
        std::unique_lock lock(m_mutex);
        if (--m_missing == 0) {
            m_allArrived.notify_all();
            return;
        }
        m_allArrived.wait(lock, [this] { return m_missing == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_allArrived;
    int m_missing;
};

// The toolchain's emulated thread-local storage frees a thread's variables before the destructors
// of its thread_local objects run; a per-thread object must still end on its own memory.
void checkThreadScratch()
{
    using quorvane::ThreadScratch;
    constexpr int kThreads = 4;
    std::atomic<int> keptAcrossUses{0};
    std::vector<ThreadCanary*> seen(kThreads, nullptr);
    // All threads hold their objects at once, so a freed one's address cannot come back.
    Meeting allHolding(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &seen, &keptAcrossUses, &allHolding] {
            ThreadCanary& canary = ThreadScratch<ThreadCanary>::local();
            for (int word = 0; word < 3; ++word)
                canary.words.push_back(std::string(40, 'w'));
            seen[i] = &canary;
            allHolding.arriveAndWait();
            if (&ThreadScratch<ThreadCanary>::local() == &canary)
                ++keptAcrossUses;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    expect(keptAcrossUses == kThreads, "a thread gets the same per-thread object on every use");
    bool distinct = true;
    for (int i = 0; i < kThreads; ++i)
        for (int j = i + 1; j < kThreads; ++j)
            distinct = distinct && seen[i] != seen[j];
    expect(distinct, "each thread has a per-thread object of its own");
    expect(ThreadCanary::s_endedIntact == kThreads && ThreadCanary::s_endedDamaged == 0,
           "each per-thread object ends with its thread, on memory still its own");
}

void checkCredentialStore()
{
    using namespace quorvane::windows;
    const std::wstring target = L"Velmaris/self-check";
    removeCredential(target);
    expect(readCredential(target).status == CredentialStatus::NotFound, "a key never written is not found");

    // Secrets are bytes: an embedded zero and a non-ASCII character survive the round trip.
    const std::string secret("s3cret\0\xc3\xa9", 9);
    expect(writeCredential(target, secret).status == CredentialStatus::Ok, "a secret is written");
    CredentialResult read = readCredential(target);
    expect(read.status == CredentialStatus::Ok && read.secret == secret, "the secret reads back whole");
    expect(writeCredential(target, "replaced").status == CredentialStatus::Ok &&
               readCredential(target).secret == "replaced",
           "writing again replaces the secret");
    expect(readCredential(L"Velmaris/self-check-other").status == CredentialStatus::NotFound,
           "another key does not read this one's secret");

    const CredentialResult tooLarge = writeCredential(target, std::string(kMaxCredentialSecretBytes + 1, 'x'));
    expect(tooLarge.status == CredentialStatus::Failed && tooLarge.error != 0,
           "a secret over the system's limit is refused with the reason");
    expect(readCredential(target).secret == "replaced", "a refused write leaves the stored secret alone");

    expect(removeCredential(target).status == CredentialStatus::Ok, "the secret is removed");
    expect(readCredential(target).status == CredentialStatus::NotFound, "a removed secret is gone");
    expect(removeCredential(target).status == CredentialStatus::NotFound, "removing it again finds nothing");
}

}  // namespace

int main()
{
    checkThemeMessages();
    checkArguments();
    checkWindowServices();
    checkHelloKeys();
    checkLoader();
    checkThreadScratch();
    checkCredentialStore();
    std::printf("windows self-check: %d checks passed, %d failed, %d skipped\n", g_passed, g_failed, g_skipped);
    return g_failed == 0 ? 0 : 1;
}
