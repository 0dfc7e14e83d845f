/*
 * Prepares what a coding agent needs to start with Torvi attached, and returns one shell command
 * plus notes for the person who runs it. Inputs are checked first, then the launch directory is
 * made or verified. For Claude the hook and MCP settings go into plugin files that the command
 * points to; for Codex the same settings travel inside the command as -c overrides, and no file is
 * written. The text passes through up to three layers of quoting (shell, TOML or JSON, shell
 * again), so the helpers have to be applied in the order used here.
 */
#include "torvi_bridge/launch/launch_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "torvi/json/indented.h"
#include "torvi/json/write.h"
#include "torvi/unicode/utf8.h"
#include "torvi/version.h"
#include "torvi_bridge/launch/sentences.h"

namespace torvi_bridge::launch {

namespace {

using Failure = std::unexpected<std::string>;

Failure fail(std::string_view sentence) {
    return Failure(std::string(sentence));
}

constexpr std::string_view run_note =
    "Run this command in your terminal to activate this task connection in the official client.";
constexpr std::string_view confirm_note =
    "Torvi confirms the connection when the client runs its hook. Feedback arrives on the next "
    "supported session event.";
constexpr std::string_view permissions_note =
    "Provider permissions and tool approvals still apply. MCP acknowledgment records receipt, "
    "not an implemented fix or reviewer acceptance.";
constexpr std::string_view claude_resume_note =
    "Finish any active work, then exit this Claude session before running the command. It "
    "resumes the same conversation in its original folder with Torvi enabled. If this "
    "conversation has an idle background process, stop only that process so it can reload the "
    "plugin. Leave other conversations running.";
constexpr std::string_view claude_closing_note =
    "Claude loads Torvi for this invocation. Your global Claude settings stay unchanged.";
constexpr std::string_view codex_resume_note =
    "Finish any active work and exit the existing client before running this command. It "
    "resumes the same conversation in its selected folder with Torvi enabled.";
constexpr std::string_view codex_review_note =
    "Review Torvi's handlers in Codex /hooks. If they require trust, review them there and "
    "relaunch this same command within 10 minutes so SessionStart can link it. Preparing a "
    "replacement changes the definitions and may require another review.";
constexpr std::string_view codex_closing_note =
    "This command configures Torvi's SessionStart, UserPromptSubmit and PostToolUse handlers "
    "for this invocation. Check active handlers in /hooks before continuing.";

// In the order a session meets them, which is Codex's order; Claude Code's hooks file sorts them
// as keys.
constexpr std::array<std::string_view, 3> hook_events = {"SessionStart", "UserPromptSubmit",
                                                         "PostToolUse"};

// Registers the same command for each event. The receiving end tells the events apart by the event
// name in its input, not by the command line.
nlohmann::json claude_hooks(const std::string& hook_command) {
    nlohmann::json events = nlohmann::json::object();
    for (const std::string_view event : hook_events) {
        events[std::string(event)] = nlohmann::json::array({nlohmann::json{
            {"hooks", nlohmann::json::array({nlohmann::json{
                          {"command", hook_command}, {"timeout", 1}, {"type", "command"}}})}}});
    }
    return nlohmann::json{{"hooks", std::move(events)}};
}

nlohmann::json claude_plugin() {
    return nlohmann::json{{"description", "Task-scoped Torvi teammate feedback"},
                          {"name", "torvi"},
                          {"version", torvi::version}};
}

nlohmann::json claude_mcp(const std::string& executable, const std::vector<std::string>& arguments,
                          const std::string& working_folder) {
    return nlohmann::json{
        {"mcpServers",
         {{"torvi", {{"args", arguments}, {"command", executable}, {"cwd", working_folder}}}}}};
}

// Writes the words as a list without spaces, each one as a quoted literal: bridge and mcp become
// ["bridge","mcp"], and no words give []. The result reads the same as JSON and as TOML.
std::string compact_list(const std::vector<std::string>& words) {
    std::string list = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) list += ',';
        list += string(words[i]);
    }
    return list + "]";
}

}  // namespace

// Returns the path's bytes unchanged, or fails when they could not survive the trip into JSON,
// TOML and a shell command. A relative path is refused because the agent may resolve it from
// another folder, and a NUL because it would end a command argument early.
std::expected<std::string, std::string> text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (bytes.empty() || bytes.front() != '/' || bytes.find('\0') != std::string::npos ||
        !torvi::unicode::is_valid_utf8(bytes)) {
        return fail(sentences::paths_not_absolute_utf8);
    }
    return bytes;
}

// Makes one shell word that is taken literally. Inside single quotes only the single quote itself
// is special, so each one closes the quoting, adds a double-quoted quote and opens it again: a'b
// becomes 'a'"'"'b'. An empty word becomes '' and so still counts as an argument.
std::string quote(std::string_view word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Quotes every word, even plain ones, so spaces, dollar signs and globs in paths reach the program
// untouched.
std::string command(std::span<const std::string> words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) line += ' ';
        line += quote(words[i]);
    }
    return line;
}

// Gives a literal that is valid both as a JSON string and as a TOML basic string. Callers splice
// it in after "=" or a comma without adding quotes of their own.
std::string string(std::string_view text) {
    torvi::json::StringSink sink;
    torvi::json::write_string(sink, text);
    // DEL is the one control character the JSON writer leaves raw; a TOML string may not hold
    // it. 0x7F never occurs inside a UTF-8 sequence or an escape, so each byte is one DEL.
    std::string literal;
    for (const char c : sink.text()) {
        if (c == '\x7f') {
            literal += "\\u007f";
        } else {
            literal += c;
        }
    }
    return literal;
}

// Accepts an existing directory or makes a new one, but never changes the mode of one that is
// already there. Only the last component is created, so the parent has to exist.
std::expected<void, std::string> private_directory(const std::filesystem::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        if (::mkdir(directory.c_str(), 0700) != 0) return fail(sentences::directory_not_created);
    }
    // The stat above follows links and this lstat does not, so a link to an existing directory
    // passes the first test and is then refused for not being a directory itself.
    if (::lstat(directory.c_str(), &status) != 0) return fail(sentences::directory_unavailable);
    // Any group or other permission bit is enough to refuse: 0700 passes, 0750 does not.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fail(sentences::directory_not_private);
    }
    return {};
}

// Creates the file with access for its owner only and never overwrites. O_EXCL makes an existing
// name an error, so a second Claude launch prepared in the same directory fails at its first file.
std::expected<void, std::string> write_private(const std::filesystem::path& file,
                                               const nlohmann::json& value) {
    const int descriptor =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return fail(sentences::file_not_created);
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};

    const std::string bytes = torvi::json::dump_indented(value);
    // The writer passes string bytes through, so text that is not UTF-8 would make a file no
    // client can read.
    if (!torvi::unicode::is_valid_utf8(bytes)) return fail(sentences::file_not_encoded);

    std::size_t written = 0;
    // A write may take only part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and a result of zero counts as failure so that the loop cannot
    // spin.
    while (written < bytes.size()) {
        const ssize_t n = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(sentences::file_not_written);
        written += static_cast<std::size_t>(n);
    }
    // Success is reported only once the system has accepted the request to flush the contents to
    // storage.
    if (::fsync(descriptor) != 0) return fail(sentences::file_not_written);
    return {};
}

// Every argument is checked before the file system is touched, so a refused path, identifier or
// provider leaves nothing behind. A later failure returns at once and keeps whatever directories
// and files were already made.
std::expected<LaunchInstructions, std::string> write_launch_files(
    const std::filesystem::path& launch_directory, const std::filesystem::path& executable,
    const std::filesystem::path& credential_file, std::string_view launch_word,
    const std::filesystem::path& working_folder, const std::optional<std::string>& resume_id) {
    const auto directory_text = text(launch_directory);
    if (!directory_text) return Failure(directory_text.error());
    const auto executable_text = text(executable);
    if (!executable_text) return Failure(executable_text.error());
    const auto credential_text = text(credential_file);
    if (!credential_text) return Failure(credential_text.error());
    const auto folder_text = text(working_folder);
    if (!folder_text) return Failure(folder_text.error());
    // An empty identifier has to be refused here because its first character is read further down.
    if (resume_id && (resume_id->empty() || resume_id->find('\0') != std::string::npos)) {
        return fail(sentences::invalid_resume_id);
    }
    // Past this check a launch word that is not "claude" is "codex", which the else branch below
    // relies on.
    const bool claude = launch_word == "claude";
    if (!claude && launch_word != "codex") return fail(sentences::unsupported_provider);

    // Codex launches go through this as well, although their settings are all carried by the
    // command.
    if (auto made = private_directory(launch_directory); !made) return Failure(made.error());

    const std::vector<std::string> hook_words = {*executable_text, "bridge", "hook", "--connection",
                                                 *credential_text};
    // Hooks are configured as a single command string, hence the shell quoting. The MCP server
    // takes its program and arguments as separate values and needs none.
    const std::string hook_command = command(hook_words);
    const std::vector<std::string> mcp_arguments = {"bridge", "mcp", "--connection",
                                                    *credential_text};
    LaunchInstructions instructions;
    instructions.notes = {std::string(run_note), std::string(confirm_note),
                          std::string(permissions_note)};
    std::vector<std::string> words = {std::string(launch_word)};
    const bool resumes_option_like = resume_id && resume_id->front() == '-';

    if (claude) {
        const std::filesystem::path plugin = launch_directory / "claude-plugin";
        // The plugin directory comes first because each call creates a single level.
        for (const auto& directory : {plugin, plugin / "hooks", plugin / ".claude-plugin"}) {
            if (auto made = private_directory(directory); !made) return Failure(made.error());
        }
        if (auto written =
                write_private(plugin / "hooks" / "hooks.json", claude_hooks(hook_command));
            !written) {
            return Failure(written.error());
        }
        if (auto written =
                write_private(plugin / ".claude-plugin" / "plugin.json", claude_plugin());
            !written) {
            return Failure(written.error());
        }
        if (auto written = write_private(plugin / ".mcp.json",
                                         claude_mcp(*executable_text, mcp_arguments, *folder_text));
            !written) {
            return Failure(written.error());
        }
        const auto plugin_text = text(plugin);
        if (!plugin_text) return Failure(plugin_text.error());
        words.insert(words.end(), {"--plugin-dir", *plugin_text});
        if (resume_id) {
            // An identifier such as -x is joined to its option as --resume=-x, since as a separate
            // word it could be taken for an option.
            if (resumes_option_like) {
                words.push_back("--resume=" + *resume_id);
            } else {
                words.insert(words.end(), {"--resume", *resume_id});
            }
            instructions.notes.emplace_back(claude_resume_note);
        }
        instructions.notes.emplace_back(claude_closing_note);
    } else {
        // The hook command is already shell-quoted; string() wraps it as a TOML value, and
        // command() later quotes the whole override for the terminal. The layers come off in
        // reverse: the terminal's shell first, then the TOML reader, then the shell that runs the
        // hook.
        for (const std::string_view event : hook_events) {
            words.insert(words.end(), {"-c", "hooks." + std::string(event) +
                                                 "=[{hooks=[{type=\"command\",command=" +
                                                 string(hook_command) + ",timeout=1}]}]"});
        }
        words.insert(words.end(), {"-c", "mcp_servers.torvi.command=" + string(*executable_text),
                                   "-c", "mcp_servers.torvi.args=" + compact_list(mcp_arguments),
                                   "-c", "mcp_servers.torvi.cwd=" + string(*folder_text)});
        if (resume_id) {
            words.emplace_back("resume");
            // Without "--" an identifier starting with "-" would be read as an option.
            if (resumes_option_like) words.emplace_back("--");
            words.push_back(*resume_id);
            instructions.notes.emplace_back(codex_resume_note);
        }
        instructions.notes.emplace_back(codex_review_note);
        instructions.notes.emplace_back(codex_closing_note);
    }

    // With && the client does not start if the folder cannot be entered. The result has the form
    // cd -- '/work' && 'claude' '--plugin-dir' '/launch/claude-plugin'.
    instructions.command = "cd -- " + quote(*folder_text) + " && " + command(words);
    return instructions;
}

}  // namespace torvi_bridge::launch
