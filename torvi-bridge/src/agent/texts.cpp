/*
 * Holds the two long texts the agent command prints, the reference for `agent --help` and the
 * guide for `agent instructions`. Both are raw string literals, so quotes, backslashes,
 * indentation and line breaks reach the reader exactly as written, and reflowing a line changes
 * the output. `run` prints a further line feed after each, which leaves an empty line at the end.
 * The reference spells out operation names and payload fields by hand, and nothing ties them to
 * the operation tables: a renamed operation, field or limit has to be changed here too.
 */
#include "torvi_bridge/agent/texts.h"

namespace torvi_bridge::agent {

// Stored exactly as printed, each ending with its own line feed.
extern const std::string_view help_text = R"texts(Torvi agent setup (local API v1)

Usage: torvi agent request [--endpoint /absolute/private/endpoint.json]
       torvi agent instructions
       torvi agent --help

instructions prints a portable guide for discovering the installed app and its API.
It does not contact the app, load credentials, or change provider permissions.

Read one JSON request from stdin until EOF; write one JSON response to stdout.
The installed Torvi app must be running. No desktop clicks are required.
Cloud credentials remain in the app. This command does not start or resume
an agent, change provider settings, or grant permission for pending work.

Requests have exactly two fields: operation and payload.
  status                 {}
  repositories           {}
  open_folder            {"path":"/absolute/project/folder"}
  tasks                  {}
  task_query             {"profile":<identity from status>,"query":{"kind":"members"}}
  task_query             {"profile":<identity from status>,"query":{"kind":"revision","task_id":"...","version":1}}
  update_task            {"profile":<identity from status>,"task_id":"...","operation_id":"<stable UUID>",
                          "request":{"expected_version":1,"title":"Fix checkout","description":"Preserve request identity.",
                                     "acceptance_criteria":"No duplicate order.","assignee_user_id":"<active member UUID>",
                                     "status":"in_progress","blocked_reason":null}}
  task_edit_operations   {"profile":<identity from status>,"before":<optional previous next_before>}
  retry_task_edit        {"profile":<identity from status>,"operation_id":"<same UUID>"}
  import_tasks           {"profile":<identity from status>,"dry_run":true,
                          "request":{"source_namespace":"tracker","tasks":[
                            {"source_key":"BUG-1","title":"Fix checkout","description":"Steps and acceptance criteria",
                             "source_status":"Investigating","labels":["bug"],"repository_keys":["web","api"]}]},
                          "repository_bindings":[{"repository_key":"web","worktree_id":"..."},
                                                 {"repository_key":"api","worktree_id":"..."}]}
  imports                {"profile":<identity from status>}
  retry_import           {"profile":<identity from status>,"import_id":"..."}
  releases               {"profile":<identity from status>,"query":{"kind":"list"}}
  import_release_plan    {"profile":<identity from status>,"dry_run":true,"operation_id":"<stable UUID>",
                          "request":{"kind":"import_plan","source_namespace":"tracker","source_key":"v1.2",
                                     "name":"Checkout fixes","purpose":"Repair retries","task_ids":["<canonical task UUID>"]}}
  update_release_plan    {"profile":<identity from status>,"operation_id":"<stable UUID>",
                          "request":{"kind":"update_plan","release_id":"...","expected_version":1,
                                     "name":"Checkout fixes","purpose":"Repair retries",
                                     "changes":[{"task_id":"...","disposition":"deferred","reason":"Needs another review"}]}}
  add_release_comment    {"profile":<identity from status>,"operation_id":"<stable UUID>",
                          "request":{"kind":"comment","release_id":"...","plan_version":1,
                                     "task_id":null,"task_version":null,"body":"Release discussion"}}
  release_operation      {"profile":<identity from status>,"operation_id":"..."}
  release_operations_page {"profile":<identity from status>,"before":null,"release_id":null}
  release_operations     {"profile":<identity from status>}
  retry_release_operation {"profile":<identity from status>,"operation_id":"..."}
  connections            {}
  stage_feedback_image   {"profile":<identity from status>,"task_id":"...","path":"/absolute/image.png","caption":"Observed bug"}
  image_stages           {"profile":<identity from status>,"task_id":"..."}
  remove_image_stage     {"profile":<identity from status>,"task_id":"...","stage_id":"..."}
  publish_image_comment  {"profile":<identity from status>,"task_id":"...","task_version":1,
                          "body":"Explicit image feedback","stage_ids":["..."],"operation_id":"<stable UUID>"}
  image_operations       {"profile":<identity from status>,"task_id":"..."}
  retry_image_operation  {"profile":<identity from status>,"task_id":"...","operation_id":"<same UUID>"}
  sessions               {"provider":"claude_code","workspace":"/absolute/project/folder"}
  prepare_group_connection {"profile":<identity from status>,"group_id":"...","provider":"claude_code","worktree_ids":["primary-id"],"resume_id":null,"session_cwd":null,"replace_connection_id":null}
  prepare_connection     {"profile":<identity from status>,"task_id":"...","provider":"claude_code",
                          "worktree_ids":["primary-id","additional-id"],"resume_id":null,"session_cwd":null,"replace_connection_id":null}

Example: printf '%s\n' '{"operation":"status","payload":{}}' | torvi agent request

Copy the exact profile object returned by status into workspace mutations.
Task edits use your authenticated user authority: owner or current assignee, with
reassignment restricted to owners. Read active choices through task_query members.
Provide the complete editable tuple and current expected_version. Status is todo,
in_progress, in_review, blocked or done. Blocked requires a nonblank reason; other
statuses require blocked_reason:null. Done does not accept a review or prove a release.
An assignee change makes the old task connection stale; replacement is explicit.
Inspect task_edit_operations after uncertain results and retry the same operation ID.
It returns operations and next_before. Pass that cursor back as before to read earlier
saved edits; pending and failed drafts are retained across pages and app restarts.
Version conflicts retain the original request; refresh and explicitly reapply with
the current version and a new operation ID. Never silently overwrite or auto-rebase.
Exact revision queries never substitute the current brief for missing history.
Imports default to dry-run. Set dry_run:false explicitly to publish task metadata.
Use stable namespace/source_key pairs, never changing titles or row numbers as IDs.
Keep the same namespace across batches (at most 10 tasks and 12 KiB of shared data).
Descriptions are at most 4096 bytes; preserve reproduction steps and acceptance criteria.
Changed content under an existing source key conflicts; it is not silently overwritten.
Source statuses are labels, not reviewer acceptance or permission to execute work.
Repository keys are labels scoped to the source; map each to an exact discovered
worktree ID. Mappings stay local. The ordered keys determine the primary worktree.
After an uncertain import outcome, read imports and retry its exact import_id.
Importing creates tasks, not agent sessions, and does not upload image paths in text.
Use the separate image commands above to stage and explicitly share attachments.
Failed and pending operations survive restart, and require explicit retry with the original ID.
Release imports default to preview; dry_run:false publishes planning metadata only.
Resolve tasks by their canonical UUID from tasks/import results, never by title.
Queries support detail (release_id, optional plan_version) and comments (release_id).
List/comment pages return next_before and watermark; pass both back as before/watermark.
Query responses include data, stale and error; saved offline data is not a fresh read.
Use a stable operation_id UUID for each intended mutation and retain it after failure.
Distinct identical comments need distinct operation IDs; retry an uncertain original
through release_operations/retry_release_operation, never a new ID.
Release-wide comments are discussion. Supplying task_id and task_version explicitly
targets that task's current binding. Stale plan/task versions are rejected.
Plans do not establish code inclusion, deployment, tester verification or approval.
Use discovered worktree IDs, in primary-first order. This computer supports one active
connection per task, across both providers. Reuse a matching connection. A different
conversation requires explicit replacement, not an additional connection alongside it.
Ask before replacing it and provide its exact ID from connections.
Preparation returns awaiting_session and launch instructions, not live attachment.
Session discovery is read-only and is not authorization to attach or send a message.
sessions supports provider claude_code or codex. Omit name to list candidates in
the working folder. Optional name filters by an exact session name; it is not required.
Codex discovery may report unsupported independently of Claude capabilities.

Code review operations:
  reviews                 {profile,query} (repositories, heads/task with task_id, checkpoint with checkpoint_id)
  register_review_repository {profile,request:{kind:"register_repository",key,name},operation_id?}
  review_sources          {profile,task_id}
  preview_checkpoint      {profile,task_id,worktree_id,base_revision,repository_id?}
  save_review_source      {profile,task_id,repository_id,worktree_id,base_revision,mode,enabled?,expected_identity?}
  publish_checkpoint      {profile,source_id}
  remove_review_source    {profile,source_id}
  add_code_comment        {profile,request:{kind:"comment",task_id,task_version,checkpoint_id,comparison,file_index,side,line_start,line_end,body},operation_id?}
  request_review          {profile,request:{kind:"request_review",task_id,task_version,repository_scope,unresolved_repository_keys,expected_heads},operation_id?}
  review_operations_page  {profile,task_id?,before?} (bounded newest-first saved history)
  review_registration_operation {profile,operation_id} (workspace registrations only)
  review_registration_operations_page {profile,before?} (bounded workspace registrations)
  review_operation        {profile,task_id,operation_id} (exact locally retained row or null)
  review_operations       {profile} (newest bounded page, ascending; use pages for history)
  retry_review_operation  {profile,operation_id}
  A null review_operation means not retained locally, not proof the server did not
  apply it. Recovery explicitly resubmits the unchanged original payload and same ID.
  Decisions and thread resolution are unavailable through the agent interface,
  including retries of saved native actions. This is an interface restriction,
  not verified-human authentication.

Query reviews with kind repositories for canonical repository IDs (data.items[].id).
Query kind heads with task_id for current checkpoints: data.items[].id is the
checkpoint ID, and repository_id identifies its repository. Do not use Git SHAs
or local worktree IDs here. Use fresh query data and the current task version.
repository_scope contains objects, not UUID strings. A checkpoint entry requires
disposition, repository_id and checkpoint_id. A missing entry requires disposition,
repository_id and a reason. An unresolved entry requires repository_key and reason.
expected_heads must list every scoped repository's current checkpoint ID, including
repositories marked missing; use null only when that repository has no head.

Example request_review JSON:
{
  "operation": "request_review",
  "payload": {
    "profile": {"server_url":"<server URL>","workspace_id":"<workspace UUID>","user_id":"<user UUID>","device_id":"<device UUID>"},
    "operation_id": "<new operation UUID>",
    "request": {
      "kind": "request_review",
      "task_id": "<task UUID>",
      "task_version": 1,
      "repository_scope": [
        {"disposition":"checkpoint","repository_id":"<repository A UUID>","checkpoint_id":"<checkpoint A UUID>"},
        {"disposition":"missing","repository_id":"<repository B UUID>","reason":"Changes are not shared yet."}
      ],
      "unresolved_repository_keys": [
        {"repository_key":"mobile","reason":"Shared repository identity is not configured."}
      ],
      "expected_heads": [
        {"repository_id":"<repository A UUID>","checkpoint_id":"<checkpoint A UUID>"},
        {"repository_id":"<repository B UUID>","checkpoint_id":null}
      ]
    }
  }
}
Replace profile, IDs, task_version and scope with actual current values. Remove
example missing/unresolved entries when they do not apply; account for every
declared task repository. Missing or unresolved entries make coverage partial.

Preview reads committed Git only and shares nothing. Registration is an explicit shared
repository identity, never a guessed folder/remote match. Use an exact discovered worktree.
base_revision HEAD means future commits; an empty base means the initial empty tree.
Sources default disabled. Enabling requires expected_identity from the exact local preview.
Explicit enabled:true authorizes sharing committed changes;
mode commit checks latest HEAD while Torvi runs, mode manual requires publish_checkpoint.
A source may contain several files and a task may have several repository sources.
Uncertain publications retain frozen bytes. Retry their saved operation ID; do not recapture.
Journal listings omit large snapshot bytes. Code comments keep exact original anchors.
Publication does not push Git, merge code, approve review, or prove release inclusion.

Errors are {"ok":false,"error":{"code":"...","message":"..."}} and a nonzero exit.
After a transport error, inspect connections before retrying a preparation:
the app may have completed it even if the response was lost.
)texts";

// Written in the user's voice and addressed to the agent, so "me" is the person at the computer
// and "you" the assistant. It leaves payload shapes to the reference text and names only the entry
// points: `agent --help`, `agent request`, the `status` operation and the `get_connection_status`
// tool. Renaming one of these would leave the guide sending agents to something that does not
// exist. Each paragraph is one long line, because a break inside the literal would be printed. The
// text must not contain the closing sequence of the literal, a parenthesis followed by the
// delimiter word and a quote.
extern const std::string_view setup_guide = R"texts(Set up Torvi for this conversation.

Find the installed Torvi helper. Try `command -v torvi`. On Linux the helper is the `torvi` program of the installed application; if it is not on the search path, ask me where Torvi is installed. If Torvi is not running, ask me to open it.

If discovery or a helper request is blocked, use this client's normal approval flow for that exact command and explain its purpose. A blocked or empty app lookup does not prove Torvi is closed. If approval is denied or unavailable, report the blocked step. Let the helper read its private endpoint internally; do not inspect credential files or change provider permission settings.

Run the helper with `agent --help`, then use `agent request` with `status` to verify local API access. Discover repositories, tasks, sessions and connections through that JSON API. Read the actual workspace/profile, conversation identity, working folder and repository mappings from those results. Do not ask me for details you can discover; ask only when the intended task or conversation is ambiguous.

Reuse matching prepared setup when available. Otherwise prepare the connection for this conversation and its task repositories through the API, preserving its history and working folder. Do not replace a different connection without asking.

Follow the returned provider setup instructions. Handle supported configuration through Torvi; if a client permission or restart needs me, explain that specific step and give me the discovered command. Do not launch a nested copy of this conversation or change global provider permissions.

Verify the resulting task binding with Torvi's `get_connection_status` MCP tool. If an old MCP connection is still loaded, check the current prepared connection through the local API before guiding a restart. Report task connection and local setup access separately.

When I ask to import tasks, discover the import schema, preview the mapping, then apply within my request. Setup alone does not authorize code changes, task imports, Git operations or releases.
)texts";

}  // namespace torvi_bridge::agent
