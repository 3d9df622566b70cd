// What only the Windows builds do: CR LF line ends, wildcard expansion by
// the C runtime, and 32-bit exit statuses.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "copy_cases.h"
#include "support.h"

namespace byteput_test {
namespace {

class WindowsTest : public ::testing::Test {
 protected:
  ToolRun run(const std::vector<std::string>& arguments) {
    return run_program(arguments, scratch_.path());
  }

  ScratchFolder scratch_;
};

std::string without_crlf(const std::string& text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return lf;
}

std::string with_crlf(const std::string& text) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

TEST_F(WindowsTest, EveryLineEndsInCrLf) {
  make_case_files();
  ToolRun usage = run_program_raw({}, scratch_.path());
  ToolRun copied = run_program_raw({"s", "d", "3"}, scratch_.path());
  ToolRun refused = run_program_raw({"s", "d", "11"}, scratch_.path());
  std::string header = usage.output.substr(0, usage.output.find("Syntax"));
  EXPECT_EQ(usage.output, header + with_crlf(kUsage));
  EXPECT_EQ(copied.output,
            header + with_crlf("5 B has been injected from source file at "
                               "offset 3 of destination file\n"));
  EXPECT_EQ(
      refused.output,
      header + with_crlf("BYTEPUT ERROR: given offset (11 B) is behind EOF "
                         "of d\n"));
  EXPECT_EQ(body_of(run({}).output), kUsage);
}

// Windows has no name for a pipe into the tool: it is the standard input,
// which /dev/stdin names as on Linux. Under Wine that name once opened a
// Unix pipe as an empty disk file, and the tool copied 0 B with status 0.
// Every byte passes as it is, CR, LF and Ctrl-Z too: the input is read as
// bytes, never as text, and the count is exact.
TEST_F(WindowsTest, StandardInputIsAStreamSource) {
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int value = 0; value < 256; ++value) {
      bytes.push_back(static_cast<char>(value));
    }
  }
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(write_end, bytes.data(),
                          static_cast<DWORD>(bytes.size()), &put, nullptr));
  ::CloseHandle(write_end);
  HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, read_end);
  make_case_files();
  ToolRun result =
      run_in_process({"/dev/stdin", "d", "3", "512"}, byteput::Tuning{});
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  ::CloseHandle(read_end);
  EXPECT_EQ(body_of(result.output), injected_line(512, 3));
  EXPECT_TRUE(read_file("d") == "012" + bytes) << "the bytes differ";
}

TEST_F(WindowsTest, RefusalsReachWindowsAsNegativeStatuses) {
  make_case_files();
  EXPECT_EQ(run({"missing", "d", "0"}).status, -1);
  EXPECT_EQ(run({"s", "d", "0", "-1"}).status, -5);
}

TEST_F(WindowsTest, PatternMatchingTwoFilesIsTwoArguments) {
  write_file("a1.bin", "HELLO");
  write_file("a2.bin", "0123456789");
  ToolRun result = run({"a?.bin", "2"});
  EXPECT_EQ(body_of(result.output),
            "5 B has been injected from source file at offset 2 of "
            "destination file\n");
  EXPECT_EQ(read_file("a2.bin"), "01HELLO789");
}

TEST_F(WindowsTest, PatternMatchingNothingArrivesAsTyped) {
  make_case_files();
  ToolRun result = run({"none*.bin", "d", "0"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: source file none*.bin not exist (or read "
            "error)\n");
  EXPECT_EQ(result.status, -1);
}

TEST_F(WindowsTest, PatternIgnoresCaseAndNameKeepsItsCase) {
  make_case_files();
  write_file("Source.TXT", "AB");
  ToolRun result = run({"source.t?t", "d", "0", "3"});
  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: given count (3 B) is greater than size of "
            "Source.TXT\n");
  EXPECT_EQ(result.status, -4);
}

// Names in scripts outside any one code page, and an emoji beyond the
// 16-bit range, as plain arguments and through a wildcard.
TEST_F(WindowsTest, NamesInEveryScript) {
  const char* names[] = {"日本.bin", "Ελληνικά.bin", "кириллица.bin",
                         "\xF0\x9F\x98\x80.bin"};
  for (const char* source : names) {
    for (const char* destination : names) {
      if (source == destination) continue;
      SCOPED_TRACE(std::string(source) + " into " + destination);
      write_file(source, "HELLO");
      write_file(destination, kDestination);
      ToolRun result = run({source, destination, "2"});
      EXPECT_EQ(body_of(result.output), injected_line(5, 2));
      EXPECT_EQ(read_file(destination), "01HELLO789");
    }
  }
  write_file("日本.bin", "AB");
  ToolRun matched = run({"日*.bin", "кириллица.bin", "0"});
  EXPECT_EQ(body_of(matched.output), injected_line(2, 0));
  EXPECT_EQ(read_file("кириллица.bin"), "ABHELLO789");
  write_file("d", kDestination);
  ToolRun greek = run({"ελλην*.BIN", "d", "0", "99"});
  EXPECT_EQ(body_of(greek.output),
            "BYTEPUT ERROR: given count (99 B) is greater than size of "
            "Ελληνικά.bin\n");
}

// Redirected, the whole output is UTF-8 with CR LF line ends.
TEST_F(WindowsTest, MissingNameIsPrintedInUtf8) {
  make_case_files();
  ToolRun source = run_program_raw({"Ελληνικά.bin", "d", "0"}, scratch_.path());
  ToolRun destination =
      run_program_raw({"s", "日本-missing.bin", "0"}, scratch_.path());
  EXPECT_EQ(body_of(without_crlf(source.output)),
            "BYTEPUT ERROR: source file \xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7"
            "\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.bin not exist (or read "
            "error)\n");
  EXPECT_NE(source.output.find("error)\r\n"), std::string::npos);
  EXPECT_EQ(source.status, -1);
  EXPECT_EQ(body_of(without_crlf(destination.output)),
            "BYTEPUT ERROR: destination file \xE6\x97\xA5\xE6\x9C\xAC"
            "-missing.bin not exist (or read error)\n");
  EXPECT_EQ(destination.status, -2);
}

// Past MAX_PATH: an absolute path in the \\?\ form reaches the file; a
// relative path that is too long is refused as a file that can't be opened.
TEST_F(WindowsTest, PathsLongerThan260Characters) {
  make_case_files();
  std::string relative;
  for (int i = 0; i < 3; ++i) {
    relative += std::string(100, static_cast<char>('a' + i));
    std::filesystem::create_directory(std::filesystem::u8path(relative));
    relative += "\\";
  }
  relative += "ünïcödé.bin";
  write_file(relative, kDestination);
  const std::string absolute = "\\\\?\\" + scratch_.path() + "\\" + relative;
  ASSERT_GT(absolute.size(), 300U);
  ToolRun result = run({"s", absolute, "3"});
  EXPECT_EQ(body_of(result.output), injected_line(5, 3));
  EXPECT_EQ(read_file(relative), "012HELLO89");

  const std::string missing = std::string(280, 'x') + ".bin";
  ToolRun refused = run({missing, "d", "0"});
  EXPECT_EQ(body_of(refused.output), "BYTEPUT ERROR: source file " + missing +
                                         " not exist (or read error)\n");
  EXPECT_EQ(refused.status, -1);
}

// Under Wine, the Linux path of a Windows one; empty elsewhere.
std::string unix_path(const std::string& windows_path) {
  using Convert = char* (*)(const WCHAR*);
  auto convert =
      reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(::GetProcAddress(
          ::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (convert == nullptr) return "";
  std::wstring wide(windows_path.begin(), windows_path.end());
  char* path = convert(wide.c_str());
  std::string result = path == nullptr ? "" : path;
  ::HeapFree(::GetProcessHeap(), 0, path);
  return result;
}

// Wine starts Linux programs too, though without waiting for them or
// passing on their exit codes.
void start_linux(const std::string& program, const std::string& arguments) {
  std::string command = program + " " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (::CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0,
                       nullptr, nullptr, &startup, &process)) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
  }
}

bool opens_for_writing(const std::string& path) {
  HANDLE handle = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

// Waits up to five seconds for `path` to become writable or not.
bool wait_until_writable(const std::string& path, bool writable) {
  for (int i = 0; i < 500; ++i) {
    if (opens_for_writing(path) == writable) return true;
    ::Sleep(10);
  }
  return false;
}

// Windows refuses to write a read-only file. Wine run as root writes it all
// the same, so under Wine the file is made immutable on Linux as well.
TEST_F(WindowsTest, ReadOnlyDestinationCannotBeOpened) {
  make_case_files();
  const std::string destination = scratch_.path() + "\\d";
  const std::string chattr = "Z:\\usr\\bin\\chattr";
  const std::string linux_path = unix_path(destination);
  ASSERT_TRUE(
      ::SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_READONLY));
  if (!linux_path.empty()) start_linux(chattr, "+i " + linux_path);
  bool unwritable = wait_until_writable(destination, false);
  ToolRun result = run({"s", "d", "0"});
  if (!linux_path.empty()) start_linux(chattr, "-i " + linux_path);
  ::SetFileAttributesA(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
  wait_until_writable(destination, true);
  if (!unwritable) GTEST_SKIP() << "cannot make a file unwritable here";

  EXPECT_EQ(body_of(result.output),
            "BYTEPUT ERROR: destination file d not exist (or read error)\n");
  EXPECT_EQ(result.status, -2);
  EXPECT_EQ(read_file("d"), kDestination);
}

}  // namespace
}  // namespace byteput_test
