// The screens and dialogs that no first screen shows (`later_screens.ts`): the build gives them
// a chunk of their own, which the frame loads once it has painted.
import { laterModule } from "../core/later";

export type LaterScreens = typeof import("./later_screens");

export const laterScreens = laterModule<LaterScreens>(() => import("./later_screens"));
