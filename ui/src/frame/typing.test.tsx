// What a key in a text field renders: only what shows its text, never the frame, the task
// detail or the cards of a discussion, however long it is.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { AgentPanel } from "../agents/agent_panel";
import { AgentDrafts, emptyDraft } from "../agents/drafts";
import { followMotion } from "../core/motion";
import { initialView } from "../core/view";
import { InvitationDialog } from "../invitations/invitation_dialog";
import { CodeSharingDialog } from "../sharing/code_sharing";
import { sharingTexts } from "../sharing/texts";
import { GroupDialog } from "../releases/group_dialog";
import { ReleasesScreen } from "../releases/releases_screen";
import { ReleasesStore } from "../releases/store";
import { FakeNative, flush, passPaint, passShown } from "../testing/fake_native";
import { cached, comment, detail, group, groupView, listPage, profile, task } from "../testing/group_fixture";
import { composer, frame, newDrafts, sessionList, showWorkspace, workspaceNative } from "../testing/workspace_fixture";
import { connectedView, frameNative, identity, me, openFirstTaskDiscussion, openTask, other, startFrame } from "../testing/frame_start";
import { MotionSource } from "../testing/motion_source";
import { drawPanel, panelNative, settle, summary } from "../testing/review_fixture";
import { componentsRendered } from "../testing/renders";
import { head, model, requestView, reviewNative } from "../testing/review_requests_fixture";
import { RequestsSection } from "../review/requests_section";
import { decisionDraftKey, requestDraftKey } from "../review/request_rules";
import { requestTexts } from "../review/request_texts";
import { ThreadResolution } from "../task/thread_resolution";
import { ConnectionForm } from "./connection_form";
import { threadDraftKey, threadTexts } from "../task/thread_rules";

beforeEach(() => {
  followMotion(new MotionSource(true));
  sessionStorage.clear();
  localStorage.clear();
});
afterEach(() => cleanup());

const comments = Array.from({ length: 40 }, (_, i) => ({
  id: `f${i}`, task_id: "t1", version: 1, body: `Comment ${i}`, author_user_id: other, created_sequence: i,
}));
const stage = {
  id: "s1", task_id: "t1",
  image: { id: "img-1", media_version: 1, sha256: "0".repeat(64), mime_type: "image/png", byte_length: 70, width: 4, height: 3, caption: "" },
  preview_data_url: "data:image/png;base64,AAAA",
};

async function openDiscussion(): Promise<HTMLElement> {
  const native = frameNative(connectedView({ feedback: comments }))
    .always("release_query", { value: { data: { items: [] }, stale: false, error: null } })
    .always("image_stages", { value: [stage] });
  await openFirstTaskDiscussion(native);
  return screen.getByRole("complementary", { name: "Task feedback" });
}

async function openNewTask(): Promise<HTMLElement> {
  await startFrame(frameNative(connectedView()).always("release_query", { value: { data: { items: [] }, stale: false, error: null } }));
  await act(async () => {
    screen.getAllByRole("button", { name: "New task" })[0]!.click();
    await flush(10);
  });
  return screen.getByRole("dialog", { name: "New task" });
}

// The New task dialog with a title begun, so that a further key leaves it sendable.
async function openTitledTask(): Promise<HTMLElement> {
  const dialog = await openNewTask();
  await act(() => void fireEvent.input(dialog.querySelector(".new-task-title")!, { target: { value: "Ship" } }));
  return dialog;
}

async function openLineComment(): Promise<HTMLElement> {
  drawPanel(panelNative({ heads: [summary("c2")] }), connectedView());
  await settle();
  await act(async () => { screen.getByRole("button", { name: /^Open api checkpoint/ }).click(); });
  await settle();
  await act(async () => { screen.getByRole("button", { name: "New line 4" }).click(); });
  return document.querySelector(".code-composer") as HTMLElement;
}

// Components that show a great deal and must never render for a key.
const heavy = ["Frame", "Sidebar", "TaskDetail", "TaskIndex", "Discussion", "FeedbackCard", "TaskBrief", "ReviewPanel",
  "DiffView", "LineBlock"];

describe("a key in a text field", () => {
  it.each([
    ["the discussion composer", openDiscussion, (pane: HTMLElement) => within(pane).getByLabelText("Feedback"),
      ["Composer", "ImageDraft", "CaptionField", "AttachButton", "Icon"]],
    ["an image caption", openDiscussion, (pane: HTMLElement) => within(pane).getByLabelText("Caption of image 1"),
      ["CaptionField"]],
    ["the New task title", openTitledTask, (dialog: HTMLElement) => dialog.querySelector(".new-task-title")!,
      ["HeldInput"]],
    ["the New task brief", openNewTask, (dialog: HTMLElement) => dialog.querySelector("textarea")!, ["HeldTextArea"]],
    ["the line-comment composer", openLineComment, (composer: HTMLElement) => composer.querySelector("textarea")!,
      ["CodeComposer"]],
  ] as const)("in %s renders only what shows it", async (_name, open, field, allowed) => {
    const place = await open();
    const target = field(place) as HTMLInputElement | HTMLTextAreaElement;
    const rendered = await componentsRendered(() => act(() => {
      fireEvent.input(target, { target: { value: "A key" } });
    }));
    expect(rendered.filter((name) => heavy.includes(name))).toEqual([]);
    expect(rendered.filter((name) => !(allowed as readonly string[]).includes(name))).toEqual([]);
    expect(target.value).toBe("A key");
  });
});

const groupTasks = Array.from({ length: 30 }, (_, i) => task(`t${i}`, ["todo", "in_progress", "done"][i % 3]!, 1,
  { title: `Group task ${i}` }));
const groupComments = Array.from({ length: 30 }, (_, i) => comment(`c${i}`, i + 1));

// The group screen, at its list or opened at a group with its board and discussion.
async function openGroups(opened: boolean): Promise<HTMLElement> {
  const native = new FakeNative()
    .answer("release_query", listPage(Array.from({ length: 20 }, (_, i) => group(`g${i + 1}`))),
      cached(detail("g1", 1, groupTasks, { comments: groupComments })))
    .always("release_operations_page", { value: [] })
    .always("task_edit_operations", { value: { operations: [], next_before: null } });
  render(<ReleasesScreen native={native} view={groupView({ task_lifecycle_version: 1, tasks: groupTasks })}
    available={true} shown={true} openGroup={opened ? { groupId: "g1", token: 1 } : null} fromIndex={false}
    canCreateTask={true} onOpenTask={() => {}} onNewTask={() => {}} onBackToIndex={() => {}}
    onQuickAdd={async () => ({ state: "confirmed" as const })} />);
  await act(() => flush(20));
  return document.body;
}

async function openQuickAdd(): Promise<HTMLElement> {
  const place = await openGroups(true);
  await act(async () => {
    screen.getByRole("button", { name: "Add a to-do" }).click();
    await flush(10);
  });
  return place;
}

async function openBrief(): Promise<HTMLElement> {
  const native = frameNative(connectedView({ task_lifecycle_version: 1 }))
    .always("release_query", { value: { data: { items: [] }, stale: false, error: null } })
    .always("task_query", { value: { data: { members: [] }, stale: false, error: null } })
    .always("task_edit_operations", { value: { operations: [], next_before: null } });
  await startFrame(native);
  await openTask("First task");
  await act(async () => {
    screen.getByRole("button", { name: /^Edit brief/ }).click();
    await flush(10);
  });
  return screen.getByRole("dialog", { name: "Edit task brief" });
}

async function openIndex(): Promise<HTMLElement> {
  await startFrame(frameNative(connectedView()).always("release_query", { value: { data: { items: [] }, stale: false, error: null } }));
  return document.body;
}

async function openInvitation(): Promise<HTMLElement> {
  const native = new FakeNative().answer("preview_invitation", { value: {
    invitation: { request_id: "r1", server_url: "https://torvi.example.com" },
    preview: { workspace_id: "w1", workspace_name: "Studio", role: "member", expires_at: "2026-12-17T10:05:00Z" },
    error: null, recovery: false, device_name: null, current_workspace_id: null,
  } });
  render(<InvitationDialog native={native} view={initialView()}
    invitation={{ request_id: "r1", server_url: "https://torvi.example.com" }} onDismiss={() => {}} onJoined={() => {}} />);
  await act(() => flush(10));
  return document.body;
}

// A feedback card's thread resolution with its dialog open to a new draft.
async function openThreadNote(): Promise<HTMLElement> {
  const native = reviewNative(model({ resolution: {
    feedback_id: "f1", feedback_version: 2, resolution_version: 1, resolved: false, latest: null,
  } }));
  render(<ThreadResolution native={native} view={connectedView({ review_decision_version: 1, review_revision: 1 })}
    feedback={{ id: "f1", task_id: "t1", version: 2, body: "Please rename it", author_user_id: me, resolution_version: 1 }}
    shown />);
  await act(() => flush(20));
  await act(async () => {
    screen.getByRole("button", { name: threadTexts.resolve }).click();
    await flush(20);
  });
  return screen.getByRole("dialog", { name: threadTexts.resolveTitle });
}

// The group discussion's comment target picker, opened.
async function openTargetPicker(): Promise<HTMLElement> {
  const place = await settled(() => openGroups(true));
  await act(async () => {
    screen.getByRole("button", { name: "Comment target: Group discussion" }).click();
    await flush(10);
  });
  return place;
}

// A task's agent dialog set to resume a conversation by its id, one begun.
async function openResumeId(): Promise<HTMLElement> {
  const native = new FakeNative()
    .always("get_agent_connections", { value: { profile: identity, connections: [], launch: null, launches: [], error: null,
      setup_instructions: "" } })
    .always("get_repositories", { value: { discovery: { root: "/work", repositories: [], warnings: [], truncated: false },
      last_scanned_at: null, error: null } })
    .always("discover_agent_sessions", { value: { sessions: [], supported: true, truncated: false, note: "" } });
  const drafts = new AgentDrafts();
  drafts.set("k", { ...emptyDraft(), intentChosen: true, manualOpen: true, resumeOpen: true, resumeId: "s", edited: true });
  render(<AgentPanel native={native} view={connectedView()} scope={{ kind: "task", id: "t1" }} activeBindings={[]}
    assignedToSelf={true} inactiveBinding={false} visible={true} importedWorktrees={[]} repositoryKeys={[]} drafts={drafts}
    draftKey="k" compact={true} />);
  await act(() => flush(20));
  await act(async () => {
    screen.getByRole("button", { name: /Attach conversation|Connection setup|Continue attachment/ }).click();
    await flush(10);
  });
  return screen.getByRole("dialog");
}

// The group dialog adding tasks to a group that plans none of the thirty, or editing its details.
async function openAddTasks(mode: "add" | "edit" = "add"): Promise<HTMLElement> {
  const store = new ReleasesStore(new FakeNative(), () => ({ profile, available: true, connection: "online" }));
  render(<GroupDialog store={store} request={{ mode, opener: null, token: 1 }} detail={detail("g1", 1, [])}
    viewTasks={groupTasks} busy={false} writable={true} onConfirmed={() => {}} />);
  await act(() => flush(10));
  return document.body;
}

// The code sharing dialog with its registration form shown.
async function openCodeSharing(): Promise<HTMLElement> {
  const native = new FakeNative()
    .answer("review_query", { value: { data: { items: [] }, stale: false, error: null } })
    .answer("review_sources", { value: { sources: [], repositories: { discovery: { root: "/work", repositories: [] } } } });
  render(<CodeSharingDialog native={native} open profile={identity} taskId="t1" canWrite
    submit={() => Promise.resolve(null)} onEnabled={() => {}} onClose={() => {}} />);
  await act(() => flush(10));
  await act(async () => {
    screen.getByRole("button", { name: sharingTexts.registerToggle }).click();
    await flush(10);
  });
  return document.body;
}

// A task's review requests, the first of them selected: its assignee's Request review dialog for
// a task declaring a repository without a head and one not registered, or another account's
// decision dialog of the selected request.
async function openReviewDialog(assignee: string, button: string, title: string): Promise<HTMLElement> {
  const native = reviewNative(model({
    requests: [requestView()], heads: [head("repo-api", "github.com/acme/api", "c1")],
    task: { id: "t1", version: 3, title: "First task", repository_keys: reviewTask.repository_keys },
  }));
  render(<RequestsSection native={native} view={connectedView({ review_decision_version: 1, review_revision: 1 })}
    task={{ ...reviewTask, assignee_user_id: assignee } as never} active selection="req-00000001" onSelect={() => undefined} onView={() => undefined}
    onOpenCheckpoint={() => undefined} reading={null} hasHeads onShareChanges={null} onRecorded={() => undefined} />);
  for (let i = 0; i < 3; ++i) await act(() => flush(20));
  await act(async () => {
    screen.getByRole("button", { name: button }).click();
    await flush(20);
  });
  return screen.getByRole("dialog", { name: title });
}
const reviewTask = { id: "t1", title: "First task", status: "todo", version: 3,
  repository_keys: ["github.com/acme/api", "github.com/acme/web", "github.com/acme/docs"] };
const openRequest = () => openReviewDialog(me, requestTexts.ask, "Request review");
const openDecision = () => openReviewDialog(other, requestTexts.approve, "Approve this request");
const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? "null");

// Lets what the screen still loads and renders after it opened settle before keys are counted.
async function settled(open: () => Promise<HTMLElement>): Promise<HTMLElement> {
  const place = await open();
  for (let i = 0; i < 3; ++i) await act(() => flush(20));
  return place;
}

// The group workspace with the message composer open to a session and a message begun: the
// first letter shows the workspace that a draft is written, which it marks.
async function openSessionMessage(): Promise<HTMLElement> {
  await showWorkspace(workspaceNative(), newDrafts());
  await act(() => sessionList().getByRole("button", { name: "Message Claude Code" }).click());
  await frame();
  await act(() => void fireEvent.input(composer(), { target: { value: "A" } }));
  return document.body;
}

// The join form of a fresh home, its pending enrollment read (none); the server field starts empty.
async function openJoin(): Promise<HTMLElement> {
  const native = new FakeNative().always("get_pending_enrollment", { value: null });
  render(<ConnectionForm view={initialView()} native={native} busy={false} run={() => Promise.resolve({ ok: false })} />);
  await act(() => flush(10));
  return document.body;
}

describe("a key in the other text fields", () => {
  it.each([
    ["a session message", openSessionMessage, () => composer(), ["MessageText"]],
    ["the group board's quick add", openQuickAdd, () => screen.getByPlaceholderText("What needs doing?"), ["QuickAdd"]],
    ["the group discussion composer", () => openGroups(true), () => screen.getByRole("textbox", { name: "Group comment" }),
      ["GroupCommentText"]],
    ["the task brief editor", openBrief, (dialog: HTMLElement) => within(dialog).getByLabelText("Brief"), ["BriefFields"]],
    ["the invitation's device name", openInvitation, () => screen.getByLabelText("Name this computer"), ["DeviceNameField"]],
    ["a thread resolution's note", openThreadNote, (dialog: HTMLElement) => within(dialog).getByRole("textbox"), ["ThreadNote"]],
    ["a review request's missing reason", openRequest,
      (dialog: HTMLElement) => within(dialog).getByLabelText("Missing reason for github.com/acme/web"), ["ReasonField"]],
    ["a review request's unresolved reason", openRequest,
      (dialog: HTMLElement) => within(dialog).getByLabelText("Unresolved reason for github.com/acme/docs"), ["ReasonField"]],
    ["a review decision's note", openDecision, (dialog: HTMLElement) => within(dialog).getByLabelText(requestTexts.decisionNote),
      ["DecisionNote"]],
    ["the agent dialog's resume id", openResumeId, (dialog: HTMLElement) => dialog.querySelector(".agent-resume input[type=text]")!,
      ["ResumeIdField"]],
    ["the group dialog's name", () => openAddTasks("edit"), () => document.querySelector(".group-name")!, ["HeldInput"]],
    ["the group dialog's description", () => openAddTasks("edit"), () => document.querySelector(".group-form textarea")!,
      ["HeldTextArea"]],
    ["the code sharing repository key", openCodeSharing, () => screen.getByLabelText(sharingTexts.key), ["HeldInput"]],
    ["the code sharing display name", openCodeSharing, () => screen.getByLabelText(sharingTexts.name), ["HeldInput"]],
    ["the code sharing task base", openCodeSharing, () => screen.getByLabelText(sharingTexts.base), ["HeldInput"]],
    ["the join form's server", openJoin, () => screen.getByLabelText("Workspace server"), ["HeldInput"]],
    ["the join form's invite code", openJoin, () => screen.getByLabelText("Invite code"), ["HeldInput"]],
    ["the join form's device name", openJoin, () => screen.getByLabelText("Device name"), ["HeldInput"]],
  ] as const)("in %s renders only what shows it", async (_name, open, field, allowed) => {
    const place = await settled(open);
    const target = field(place) as HTMLInputElement | HTMLTextAreaElement;
    const rendered = await componentsRendered(() => act(() => {
      fireEvent.input(target, { target: { value: "A key" } });
    }));
    expect(rendered.filter((name) => !(allowed as readonly string[]).includes(name))).toEqual([]);
    expect(target.value).toBe("A key");
  });

  // A key costs no store write either: the draft is stored once the field is left (or typing
  // pauses, or the dialog closes).
  it.each([
    ["a thread resolution's note", openThreadNote, () => screen.getByRole("textbox", { name: threadTexts.note }),
      () => stored(threadDraftKey(identity, "f1"))?.note],
    ["a review request's missing reason", openRequest, () => screen.getByLabelText("Missing reason for github.com/acme/web"),
      () => stored(requestDraftKey(identity, "t1"))?.missing["repo-web"]],
    ["a review request's unresolved reason", openRequest,
      () => screen.getByLabelText("Unresolved reason for github.com/acme/docs"),
      () => stored(requestDraftKey(identity, "t1"))?.unresolved["github.com/acme/docs"]],
    ["a review decision's note", openDecision, () => screen.getByLabelText(requestTexts.decisionNote),
      () => stored(decisionDraftKey(identity, "t1", "req-00000001", "approve"))?.note],
  ] as const)("in %s stores the draft when the field is left, not per key", async (_name, open, field, kept) => {
    await settled(open);
    const target = field() as HTMLInputElement | HTMLTextAreaElement;
    target.focus();
    await act(() => void fireEvent.input(target, { target: { value: "A key" } }));
    expect(kept()).toBe("");
    await act(() => target.blur());
    expect(kept()).toBe("A key");
  });

  // What a key changes beyond the field still shows: the dialog renders when its text turns the
  // form ready or not, or a note valid or not.
  it("in a review request's reasons enables Request review once the last reason is written", async () => {
    const dialog = await settled(openRequest);
    const send = () => (within(dialog).getByRole("button", { name: requestTexts.requestPartial }) as HTMLButtonElement).disabled;
    fireEvent.click(within(dialog).getByRole("checkbox", { name: requestTexts.assert }));
    await act(() => flush(10));
    const reason = (label: string, text: string) => act(() => void fireEvent.input(within(dialog).getByLabelText(label),
      { target: { value: text } }));
    await reason("Missing reason for github.com/acme/web", "Not pushed");
    expect(send()).toBe(true);
    await reason("Unresolved reason for github.com/acme/docs", "Not shared");
    expect(send()).toBe(false);
    await reason("Unresolved reason for github.com/acme/docs", " ");
    expect(send()).toBe(true);
  });

  it("in the join form enables Join workspace once every field is written, and holds it when one is emptied", async () => {
    await settled(openJoin);
    const join = () => (screen.getByRole("button", { name: "Join workspace" }) as HTMLButtonElement).disabled;
    const type = (label: string, text: string) => act(() => void fireEvent.input(screen.getByLabelText(label),
      { target: { value: text } }));
    await type("Workspace server", "https://torvi.example.com");
    await type("Invite code", "code");
    expect(join()).toBe(true);
    await type("Device name", "Work laptop");
    expect(join()).toBe(false);
    await type("Invite code", " ");
    expect(join()).toBe(true);
  });

  it.each([
    ["a thread resolution's note", openThreadNote, threadTexts.resolveTitle],
    ["a review decision's note", openDecision, requestTexts.recordApproval],
  ] as const)("in %s says when the note is too long and holds its button", async (_name, open, action) => {
    const dialog = await settled(open);
    const note = within(dialog).getByRole("textbox");
    const button = () => (within(dialog).getByRole("button", { name: action }) as HTMLButtonElement).disabled;
    expect(button()).toBe(false);
    await act(() => void fireEvent.input(note, { target: { value: "é".repeat(2049) } }));
    expect(within(dialog).getByRole("alert").textContent).toBe(requestTexts.noteInvalid);
    expect(button()).toBe(true);
    await act(() => void fireEvent.input(note, { target: { value: "é".repeat(2048) } }));
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(button()).toBe(false);
  });

  it("in the search of the task index renders no results for a key that leaves them as they are", async () => {
    await settled(openIndex);
    // The index draws its rows below the first screen once that screen has been shown.
    await act(() => passShown());
    const search = screen.getByLabelText("Search tasks") as HTMLInputElement;
    const rows = () => document.querySelectorAll(".task-row").length;
    const key = (text: string) => componentsRendered(() => act(async () => {
      fireEvent.input(search, { target: { value: text } });
      await passPaint();
    }));
    expect(await key("Secon")).toContain("TaskIndex");
    expect(rows()).toBe(1);
    expect(await key("Second")).toEqual(["SearchField"]);
    expect(rows()).toBe(1);
    expect(await key("Secondx")).toContain("TaskIndex");
    expect(rows()).toBe(0);
  });

  it.each([
    ["the task index", openIndex, "Search tasks", "Second", ".task-row", 1],
    ["the group board", () => openGroups(true), "Search group tasks", "Group task 1", ".board-card", 11],
    ["the group list", () => openGroups(false), "Search loaded groups", "Group g1", ".group-row", 11],
    ["the comment target picker", openTargetPicker, "Search comment targets", "Group task 1", ".target-popup [role=option]", 11],
    ["the group dialog's tasks to add", () => openAddTasks(), "Find tasks to add", "Group task 1", ".group-choices li", 11],
  ] as const)("in the search of %s renders the field, and the results once the key has painted", async (
    _name, open, label, text, row, matching) => {
    await settled(open);
    const search = screen.getByLabelText(label) as HTMLInputElement;
    const rows = () => document.querySelectorAll(row).length;
    const before = rows();
    const rendered = await componentsRendered(() => act(() => {
      fireEvent.input(search, { target: { value: text } });
    }));
    expect(rendered).toEqual(["SearchField"]);
    expect(search.value).toBe(text);
    expect(rows()).toBe(before);
    await act(() => passPaint());
    expect(rows()).toBe(matching);
    expect(search.value).toBe(text);
  });
});
