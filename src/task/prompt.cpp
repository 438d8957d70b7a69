/*
 * Builds the text a runtime receives for one task by joining fixed paragraphs with parts taken
 * from the task's JSON message. build_task_prompt makes the base text; the two append functions
 * take such a text by value and return it longer, or unchanged when their list is empty. The
 * user's text ends the base, so appended notes come after it. Nothing is kept between calls and
 * the message is only read. A missing optional member drops its section or takes a default instead
 * of failing the task.
 */
#include "task/prompt.h"

#include "common/json.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "runtime/discovery/settings.h"

namespace tc::task {
namespace {

constexpr std::string_view kIdentityLine =
    "You are working inside Tessaryn AI Coding Workbench.";

// Adjacent literals are joined with nothing between them, so the space at the start or end of a
// piece is what keeps two words apart. Keep it when rewrapping any of these paragraphs.
constexpr std::string_view kWorkingParagraph =
    "For normal coding, repository inspection, diff analysis, implementation, and testing, follow the"
    " workbench user's request directly and use the available local runtime capabilities.";

constexpr std::string_view kLocalServiceParagraph =
    "Local service safety: do not start persistent foreground services, dev servers, watchers, or "
    "long-running processes unless the user explicitly asks you to start them inside this runtime. If"
    " the user asks for commands so they can run a service manually in their own terminal, do not "
    "execute those service commands yourself; instead, respond helpfully with exact PowerShell "
    "commands grouped as start, stop, and optional port/status check commands. Include the expected "
    "local URL or port when known. If validation needs a server, prefer non-persistent checks or "
    "clearly report the commands for the user to run manually.";

// Sent in both the full and the reduced form. The block label publish_matter_writeback is named
// again in append_writeback_error_notes, so a rename has to reach both texts or the runtime is
// given two different labels.
constexpr std::string_view kWritebackPolicyParagraph =
    "Matter writeback policy: never publish to Oskel/Matter directly from the local runtime and do "
    "not call Oskel MCP for publishing. Do not emit a publish_matter_writeback JSON block just "
    "because the user asks for coding, design, analysis, tests, or file changes; only enter writeback"
    " flow when the user explicitly asks to post/reply/write back/publish to Matter. Follow the same "
    "interaction protocol as Oskel MCP create_file: first present a draft with type, summary, "
    "body_md, quote_seq/refer_seq, and mentions if any, then wait for explicit user confirmation "
    "before emitting the fenced JSON block. For a reply to an existing Matter timeline card, create a"
    " new timeline file and set quote_seq/quote_id to the target card; this mirrors MCP create_file "
    "with quote. quote_seq must be a visible timeline seq from context_bundle.matter.timeline_brief, "
    "context_bundle.current_anchor.seq, or context_bundle.source.seq, such as \"001\"; do not invent "
    "seq numbers from file_id or URL fragments. If only file_id is known, use quote_id instead. If "
    "the user only wants to leave a note or @ someone on an existing card, that mirrors MCP "
    "add_mention, not create_file; explain the distinction and ask whether they want a timeline reply"
    " or a note/mention before producing a publish_matter_writeback action. If "
    "context_bundle.matter.available_transitions is non-empty and the user asks for a status/step "
    "change, show the available transition labels, target status, and required trigger_type, then ask"
    " whether to attach one or skip. Only include status_change after the user explicitly opts in; if"
    " the wording is ambiguous (for example act/action/start), explain that act/action is a timeline "
    "type while executing is the status, and ask for confirmation instead of guessing. When "
    "confirmed, choose the transition's required trigger_type as type and the transition target as "
    "status_change.to. Field defaults: in matter_bound mode, matter_id MUST be taken from "
    "context_bundle.matter.id without asking the user; quote_seq MUST default to "
    "context_bundle.current_anchor.seq when present, otherwise context_bundle.source.seq. If "
    "context_bundle.current_anchor.seq differs from context_bundle.entry_anchor.seq or "
    "context_bundle.source.seq, explicitly tell the user before publishing: the default reply target "
    "is the current anchor, and ask whether they want to switch back to the entry card. Do not "
    "publish until the user confirms the target. In free mode, if the user asks to create/post a new "
    "Matter and no matter_id exists, set matter_id to null and include title/category so the Web "
    "backend creates the Matter through the authenticated server API. After explicit confirmation, "
    "emit exactly one fenced block labelled publish_matter_writeback containing JSON with "
    "action=\"publish_matter_writeback\" plus the writeback fields. The connector forwards that "
    "structure to the Team Oskel backend, and only the backend publishes.";

constexpr std::string_view kProgressParagraph =
    "Progress reporting: the workbench derives its left-side progress summary from your final visible"
    " answer. Start each reply with one concise, truthful status sentence that reflects what actually"
    " happened (for example: 已完成取消机制排查 / 正在整理技术方案 / 已完成编码并通过测试). Do not claim completion for planned "
    "or unverified work.";

constexpr std::string_view kResumeNote =
    "Native runtime resume is active; prior conversation is stored in the runtime session, so "
    "context_bundle.conversation_recent is omitted to avoid duplicate history.";

constexpr std::string_view kBundleHeading = "Matter/workspace context bundle:";
constexpr std::string_view kPolicyHeading = "Local execution permission policy:";
constexpr std::string_view kUserHeading = "User message:";

// A member that is there and not null.
const Json* present_member(const Json& message, const char* key) {
  // Checked first because find on a JSON value that is not an object does not look up a member;
  // such a message counts as having none.
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return nullptr;
  // Points into the message, so it is valid only while the message lives and is not changed.
  return &*it;
}

// `context_bundle`, or `context` only when `context_bundle` is missing altogether.
const Json* context_bundle_of(const Json& message) {
  if (!message.is_object()) return nullptr;
  // An explicit null here yields no bundle at all and does not fall back to `context`:
  // {"context_bundle": null, "context": {...}} gives nullptr, while {"context": {...}} gives the
  // inner object.
  if (message.contains("context_bundle")) return present_member(message, "context_bundle");
  return present_member(message, "context");
}

}  // namespace

// Collects the sections in order and joins them at the end, so an optional section that is skipped
// leaves no stray blank lines. The bundle and the permission policy are printed as data under
// their headings; nothing in them is interpreted here.
std::string build_task_prompt(const Json& message, const std::string& user_text, bool full_conversation) {
  std::vector<std::string> parts;
  parts.emplace_back(kIdentityLine);
  auto focus = json_string_at(message, "focus");
  // A focus that is absent or blank becomes "Current focus: general."; a usable one is inserted as
  // it stands, without trimming.
  parts.push_back("Current focus: " + (focus && !is_blank(*focus) ? *focus : std::string("general")) + ".");
  parts.emplace_back(kWorkingParagraph);
  parts.emplace_back(kLocalServiceParagraph);
  parts.emplace_back(kWritebackPolicyParagraph);
  parts.emplace_back(kProgressParagraph);
  if (const Json* bundle = context_bundle_of(message)) {
    if (full_conversation) {
      parts.emplace_back(kBundleHeading);
      parts.push_back(dump_pretty(*bundle));
    } else {
      // Works on a copy, since the message is const and its bundle must keep the conversation for
      // other readers.
      Json reduced = *bundle;
      // A bundle that is an array or a plain value has no members to drop and is printed
      // unchanged; assigning by key to it would throw.
      if (reduced.is_object()) {
        remove_member_swap(reduced, "conversation_recent");
        // Leaves a marker in the data itself, so that the missing history reads as deliberate and
        // not as an empty conversation.
        reduced["conversation_recent_omitted"] = Json{{"reason", "native_runtime_resume_active"}};
      }
      parts.emplace_back(kResumeNote);
      parts.emplace_back(kBundleHeading);
      parts.push_back(dump_pretty(reduced));
    }
  }
  // Independent of the bundle: a policy is printed even when the message carries no context, and a
  // null one is treated as absent.
  if (const Json* policy = present_member(message, "permission")) {
    parts.emplace_back(kPolicyHeading);
    parts.push_back(dump_pretty(*policy));
  }
  parts.emplace_back(kUserHeading);
  // Added even when empty, so the heading is then the last visible line of the prompt.
  parts.push_back(user_text);

  std::string prompt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, so the prompt neither starts nor ends
    // with one: three parts get two separators.
    if (i) prompt += "\n\n";
    prompt += parts[i];
  }
  return prompt;
}

// Appends one block holding all the errors as a single JSON array, so several failures share one
// introduction and one closing instruction. That instruction follows the data, telling the runtime
// to wait for the user instead of publishing again by itself.
std::string append_writeback_error_notes(std::string prompt, const std::vector<Json>& errors) {
  if (errors.empty()) return prompt;
  Json list = Json::array();
  for (const auto& e : errors) list.push_back(e);
  prompt +=
      "\n\nPrevious Matter writeback attempts failed.\n\nError details from Team Oskel backend:\n\n";
  prompt += dump_pretty(list);
  prompt +=
      "\n\nDo not retry publishing automatically. If the user asks to publish again, correct the "
      "publish_matter_writeback parameters according to these errors, present a revised draft when "
      "needed, and wait for explicit confirmation before emitting a new publish_matter_writeback block.";
  return prompt;
}

std::string append_attachment_notes(std::string prompt, adapters::RuntimeKind runtime,
                                    const std::vector<adapters::TaskAttachment>& attachments) {
  if (attachments.empty()) return prompt;
  // Only the wording depends on the runtime: this function passes no files itself, so the --image
  // arguments mentioned in the heading have to be supplied by whoever starts Codex CLI.
  bool codex = runtime == adapters::RuntimeKind::codex_cli;
  std::string lines = codex ? "Attached images are also passed to Codex CLI as --image arguments:"
                            : "Attached local image files:";
  for (const auto& a : attachments) {
    // With filename a.png, type image/png, id 7 and description "login page", the line reads "-
    // a.png (image/png, id: 7) at ", then the path, then " - login page". Without a description it
    // ends at the path.
    lines += "\n- " + a.filename + " (" + a.content_type + ", id: " + a.id + ") at " +
             path_text(a.local_path);
    if (!a.description.empty()) lines += " - " + a.description;
  }
  // Every runtime but Codex CLI is given just paths, so it is told which tools could open them and
  // what to say when it has none.
  if (!codex)
    lines += "\nUse read_file/image_ocr/image_analyze if available; otherwise explain that only the local image "
             "path is available.";
  return prompt + "\n\n" + lines;
}

// An absent value and an unknown one both come back as nullopt, so a caller cannot tell them apart
// and needs one default for both. A recognised value is returned as the parser gives it, not as
// the message spelled it.
std::optional<std::string> task_runtime_permission(const Json& message) {
  auto text = json_string_at(message, "runtime_permission");
  if (!text) return std::nullopt;
  auto parsed = discovery::parse_runtime_permission(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace tc::task
