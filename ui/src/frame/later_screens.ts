// The screens and dialogs that no first screen shows: the build gives them a chunk of their own,
// loaded after the first paint (`screens.ts`), so the page parses and runs less before it.
export { InvitationPanel } from "../invitations/invitation_panel";
export { ReleasesScreen } from "../releases/releases_screen";
export { RepositoriesScreen } from "../repositories/repositories_screen";
export { NewTaskDialog, quickAdd } from "./new_task";
export { TaskDetail } from "./task_detail";
