// The agent panel's, the setup dialog's and the session picker's sentences, in one table: several
// name this computer and the copy shortcut, and keep their Linux wording here.

export const connectionStates: Record<string, { title: string; explanation: string }> = {
  awaiting_session: { title: "Waiting for session", explanation: "Complete the prepared setup in your agent client." },
  connecting: {
    title: "Verifying connection",
    explanation: "The local session was observed. Torvi is registering its authenticated task binding.",
  },
  linked: {
    title: "Session linked",
    explanation: "The session has a verified task binding. This does not indicate whether a model is running.",
  },
  offline: {
    title: "Connection offline",
    explanation: "Saved delivery receipts remain on this computer and retry when workspace sync returns.",
  },
  stale: {
    title: "Assignment changed",
    explanation: "This connection cannot deliver to the current assignment. Prepare a replacement after checking the task.",
  },
  revoked: {
    title: "Disconnected locally",
    explanation: "This local connection no longer accepts session events or feedback requests.",
  },
  expired: {
    title: "Connection expired",
    explanation: "Prepare another connection to continue. Waiting connections expire after 10 minutes.",
  },
  error: { title: "Connection needs attention", explanation: "Check the connection details below before preparing a replacement." },
};

export const agentTexts = {
  loadFailed: "Agent connections could not be loaded. Retry to check saved connections.",
  worktreesFailed: "Saved worktrees could not be loaded. Open Repositories and check your folder.",
  liveWorktreesUnavailable: "Live worktree updates are unavailable. Refresh worktrees or reopen Torvi.",
  scanFailed: "The saved project folder could not be scanned.",
  notRevalidated: " Saved worktrees have not been revalidated. Refresh again or open Repositories.",
  actionFailed: "The agent connection action could not finish. Try again.",

  gateNoNative: "Open Torvi on your computer to connect your official agent client. This browser view has no native coordinator.",
  gateDisconnected: "Connect your workspace before preparing an agent connection.",
  gateOffline: "Restore the online workspace connection to prepare an agent. Local disconnect remains available.",
  gateNotAssigned: "An agent connection can be prepared only for a task assigned to you.",
  gateNoProfile: "Waiting for the authenticated workspace identity before preparing a connection.",

  // The panel.
  heading: "Agent session",
  noConnectionLine: "Your conversation stays in Claude or Codex.",
  onThisComputer: "On this computer",
  connectGroup: "Connect on this computer",
  connectTask: "Agent connection",
  setupUnfinished: "Setup unfinished",
  notSetUpHere: "Not set up here",
  notConnected: "Not connected",
  feedbackWaits: "Feedback waits for the next supported session event.",
  linkedGroup: "Only messages addressed to this session are delivered at its next supported hook event.",
  linkedTask: "Task comments can reach this conversation at its next supported hook event.",
  completeActivation: "Complete activation in your agent client to connect this conversation.",
  selectedSession: "Selected session",
  selectedNotConnected: "Selected · not connected",
  introGroup: "Connect a planning conversation, even before you create tasks. Group discussion stays with the team unless you address a session.",
  introTask: "Bring your agent into the task. Team comments stay here; the connected agent receives task feedback through Torvi.",
  connectionSetup: "Connection setup",
  continueAttachment: "Continue attachment",
  attachConversation: "Attach conversation",
  addAnother: "Add another conversation",
  savedUnreadable: "Saved connection could not be read. Open connection setup to retry.",

  // The dialog.
  eyebrowGroup: "GROUP CONTEXT",
  eyebrowTask: "THIS TASK",
  eyebrowPlace: " · ON THIS COMPUTER",
  titleActivate: "Activate your connection",
  titleDetails: "Connection details",
  titleAttach: "Attach a conversation",
  leadPrompt: "Let your agent discover and check its Torvi setup.",
  leadPlain: "Your conversation keeps its history and working folder.",
  closeLabel: "Close attachment setup",
  loadingConnections: "Loading saved connections…",
  retryLoading: "Retry connection loading",
  pendingSync: " pending sync",
  agentSetup: "Agent setup",
  letAgent: "Let your agent set up Torvi",
  copyPrompt: "Copy setup prompt",
  promptCopied: "Prompt copied",
  pasteThis: "Paste this into your coding conversation. Your agent discovers Torvi, your workspace and the connection it needs.",
  conversation: "Conversation",
  notObserved: "Not observed yet",
  workingFolder: "Working folder",
  groupScope: "Group scope",
  taskScope: "Task scope",
  permissions: "Your client’s permissions still apply. Copying this prompt does not connect an agent or import tasks.",
  codexNote: "If Codex asks for hook trust, review Torvi’s exact handlers in /hooks, then exit and rerun the same prepared command.",
  claudeResumeNote: "Claude Code must exit fully before the resume command can load Torvi. An idle background process must also be stopped.",
  claudeNote: "Claude Code loads Torvi when the prepared command starts the client.",
  viewPrompt: "View setup prompt",
  hidePrompt: "Hide setup prompt",
  setupPrompt: "Setup prompt",
  useTerminal: "Use terminal command",
  hideTerminal: "Hide terminal command",
  activateStep: "Activate in your agent client",
  resumesTrue: "Finish the current work, then exit the existing client session before running this command. It resumes the same conversation with Torvi enabled.",
  resumesFalse: "Run this command in your terminal to start a new conversation with Torvi enabled.",
  resumesAbsent: "These are saved setup instructions. Choose Change connection to prepare updated instructions for this conversation.",
  runInTerminal: "Run in your terminal",
  copyCommand: "Copy command",
  copied: "Copied",
  terminalCommand: "Terminal command",
  codexHooks: "Use /hooks in Codex for trust review, then follow the launch notes.",
  connectionDetails: "Connection details",
  deliveryNote: "Feedback arrives at supported session events. Idle wakeup and interruption are not provided. Acknowledgment does not mean a fix or reviewer acceptance.",
  changeConnection: "Change connection",
  reconnect: "Reconnect agent",
  closeSettings: "Close settings",
  disconnect: "Disconnect locally",
  replaceHeading: "Replace this connection",
  chooseConversation: "Choose the conversation",
  insideFolder: "Choose at least one repository inside this conversation's folder below.",
  selectRepository: "Select this conversation's repository below, or open its project folder in Repositories.",
  keepsFolder: "This conversation keeps its working folder. Only selected repositories are included in this connection.",
  busySession: "You can prepare setup while this session is busy. Activation is a separate step in your agent client.",
  chooseSessionFolder: "Choose session folder",
  chooseIntent: "Choose an existing conversation above, or start a new session below.",
  manualSetup: " Manual session setup",
  startNew: "Start a new session",
  agentClient: "Agent client",
  preview: "Preview",
  includedRepositories: "Included repositories",
  selected: " selected",
  localWorktrees: "Local worktrees",
  openRepositories: "Open Repositories ",
  refreshingWorktrees: "Refreshing worktrees…",
  loadingWorktrees: "Loading saved worktrees…",
  chooseFolder: "Choose a project folder",
  findRepositories: "Find its repositories and worktrees, then connect them to this task.",
  findWorktree: "Find a repository or worktree",
  worktreePlaceholder: "Search name, path, or branch",
  worktreeHelp: "Recent activity first. Selected worktrees stay visible.",
  noMatchesSelected: "No matches. Selected worktrees remain below.",
  noMatches: "No worktrees match this search.",
  primary: "Primary",
  unavailableOne: "A selected worktree is",
  unavailableMany: "Selected worktrees are",
  unavailableTail: " unavailable on this computer. Restore the folder in Repositories or remove only the unavailable selections.",
  unavailableList: "Unavailable worktrees",
  removeUnavailable: "Remove unavailable worktrees",
  resumeExisting: "Resume an existing session",
  resumeId: "Resume session ID",
  resumePlaceholder: "Paste the session ID",
  resumeBlankHelp: "Enter the session ID to resume, or close this option to start a new session.",
  resumeHelp: "Close this option to start a new session.",
  resumeNoId: "Open manual setup and enter a session ID, or close its resume option to start a new session.",
  alreadyConnected: "This conversation is already connected",
  refreshWorktrees: "Refresh worktrees",
  refreshing: "Refreshing…",
  loading: "Loading…",
  footer: "Selection does not send a message or start an agent.",
  cancel: "Cancel",
  done: "Done",
  prepare: "Prepare connection",
  prepareReplacement: "Prepare replacement",
  updating: "Updating…",
} as const;

export const worktreeWord = (count: number) => `${count}${count === 1 ? " worktree" : " worktrees"}`;
export const receiptWord = (count: number) => `${count} ${count === 1 ? "receipt" : "receipts"}${agentTexts.pendingSync}`;
export const clientName = (provider: string) => (provider === "codex" ? "Codex" : "Claude Code");
export const revokesPrevious = (scope: string) =>
  `This revokes the previous local connection for this ${scope}. Run the new command to connect again.`;
export const confirmRepositories = (scope: string) => `Confirm ${scope} repositories`;
export const mappingGuidance = (scope: string) =>
  `Choose local worktrees for this ${scope} on this computer. Shared repository keys do not select local folders.`;
export const selectRepositoriesNeeded = (scope: string) =>
  `Select the repositories this ${scope} needs. One conversation can work across all of them.`;
export const newConversation = (client: string) => `New ${client} conversation selected`;
export const resumeConversation = (client: string) => `Resume ${client} conversation`;
export const keepsHistory = (id: string) => `Session ${id.slice(0, 12)} keeps its history. Select another conversation above to switch.`;
export const resumeClosed = (client: string, id: string) => `Resume ${client} session ${id}. Open manual setup to change it.`;
export const movePauses = (scope: string) =>
  `Moving it pauses delivery from its current ${scope}. Earlier messages and acknowledgments keep their original context.`;
export const moveCheckbox = (scope: string) => `Move this conversation to this ${scope}`;
export const copiedStatus = (kind: "instructions" | "command") => `${kind === "instructions" ? "Setup prompt" : "Command"} copied`;
export function manualCopy(kind: "instructions" | "command", selected: boolean): string {
  const word = kind === "instructions" ? "prompt" : "command";
  return selected
    ? `Clipboard access is unavailable. The ${word} is selected. Press Ctrl+C to copy manually.`
    : `Clipboard access is unavailable. Select the ${word} below and press Ctrl+C to copy manually.`;
}

export const pickerTexts = {
  heading: "Choose a coding session",
  lead: "Select a conversation to keep its context and history.",
  refresh: "Refresh",
  refreshName: "Refresh sessions",
  reading: "Reading…",
  noFolder: "Choose a project folder to find its Claude Code and Codex sessions.",
  openRepositories: "Open Repositories",
  noNative: "Session discovery is available in the installed desktop app.",
  search: "Find a coding session",
  searchPlaceholder: "Search session name, folder, or client",
  rows: "Coding sessions",
  untitled: "Untitled session",
  noId: "Session ID unavailable",
  noMatches: "No sessions match this search.",
  none: "No sessions found for this project. Start a new session or use manual setup below.",
  unreadable: " sessions could not be read. Refresh or use manual setup.",
} as const;
