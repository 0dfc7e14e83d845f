// The screens the page loads once it has painted are in before each test file runs, as they
// are in the page from then on: the cases render them at once (src/frame/screens.ts).
import { laterScreens } from "../frame/screens";

await laterScreens.load();
