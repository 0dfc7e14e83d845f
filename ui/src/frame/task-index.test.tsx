import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { initialView, type ClientView } from "../core/view";
import {
  appendAppearance, attention, filterTasks, inAppearanceOrder, noFilters, ownerChoices, prepareSearch, repositoryChoices,
  rowName, type Filters,
} from "./index_model";
import type { TaskItem } from "./model";
import { passPaint, passShown } from "../testing/fake_native";
import { componentsRendered } from "../testing/renders";
import { TaskIndex } from "./task_index";

afterEach(cleanup);

const me = "user-me-000000000";
const dana = "user-dana-00000000";
const ravi = "user-ravi-00000000";

const fixture: TaskItem[] = [
  { id: "a1111111-0000", title: "Fix the login flow", status: "in_progress", assignee_user_id: me,
    repository_keys: ["web"], labels: ["auth", "urgent"] },
  { id: "b2222222-0000", title: "Write release notes", assignee_user_id: dana, repository_keys: [], labels: ["docs"] },
  { id: "c3333333-0000", title: "Migrate the cache", status: "blocked", blocked_reason: "  Waiting on infra  ",
    assignee_user_id: ravi, repository_keys: ["api", "infra", "web"] },
  { id: "d4444444-0000", title: "Triage imports", status: "todo", import_source: { key: "JIRA-42", namespace: "ops" },
    repository_keys: ["api"] },
  { id: "e5555555-0000", title: "Ship the board", status: "done", assignee_user_id: me, labels: ["Board"] },
];

const titles = (tasks: TaskItem[]) => tasks.map((task) => task.title);
const filters = (part: Partial<Filters>): Filters => ({ ...noFilters(), ...part });

describe("filtering", () => {
  it.each([
    ["nothing set", {}, ["Fix the login flow", "Write release notes", "Migrate the cache", "Triage imports", "Ship the board"]],
    ["mine", { collection: "mine" }, ["Fix the login flow", "Ship the board"]],
    ["search in a label, any case, trimmed", { search: "  BOARD " }, ["Ship the board"]],
    ["search in an import key and namespace", { search: "jira-42" }, ["Triage imports"]],
    ["search in the namespace", { search: "ops" }, ["Triage imports"]],
    ["search in the id", { search: "c3333333" }, ["Migrate the cache"]],
    ["search in the owner label", { search: "you" }, ["Fix the login flow", "Ship the board"]],
    ["search in a repository key", { search: "infra" }, ["Migrate the cache"]],
    ["status, absent counting as to do", { status: "todo" }, ["Write release notes", "Triage imports"]],
    ["owner", { owner: `owner:${dana}` }, ["Write release notes"]],
    ["owner missing", { owner: "missing" }, ["Triage imports"]],
    ["repository", { repository: "api" }, ["Migrate the cache", "Triage imports"]],
    ["mine and a status", { collection: "mine", status: "done" }, ["Ship the board"]],
  ] as const)("%s", (_name, part, expected) => {
    expect(titles(filterTasks(fixture, filters(part as Partial<Filters>), me))).toEqual(expected);
  });

  // The searched texts are kept between keys: a record given again changed, or another user,
  // is searched as it is now.
  it("searches each record and user as they are now", () => {
    const search = (tasks: TaskItem[], text: string, user: string | null) =>
      titles(filterTasks(tasks, filters({ search: text }), user));
    prepareSearch(fixture, me);
    expect(search(fixture, "you", me)).toEqual(["Fix the login flow", "Ship the board"]);
    const renamed = fixture.map((task) => task.id === "b2222222-0000" ? { ...task, title: "Draft the changelog" } : task);
    expect(search(renamed, "changelog", me)).toEqual(["Draft the changelog"]);
    expect(search(renamed, "release notes", me)).toEqual([]);
    expect(search(fixture, "you", dana)).toEqual(["Write release notes"]);
  });

  it("mine without a user id matches nothing", () => {
    expect(filterTasks(fixture, filters({ collection: "mine" }), null)).toEqual([]);
  });
});

describe("the order of first appearance", () => {
  it("appends new tasks, keeps a re-titled one in place and skips a removed one", () => {
    const order: string[] = [];
    const seen = new Set<string>();
    const first = [fixture[2]!, fixture[0]!];
    appendAppearance(order, seen, first);
    // The service now sorts differently, re-titles one task and adds another in front.
    const second = [fixture[3]!, fixture[0]!, { ...fixture[2]!, title: "Migrate the cache, part 1" }];
    appendAppearance(order, seen, second);
    expect(titles(inAppearanceOrder(order, second))).toEqual(["Migrate the cache, part 1", "Fix the login flow", "Triage imports"]);
    const third = [fixture[3]!, fixture[2]!, fixture[4]!];
    appendAppearance(order, seen, third);
    expect(titles(inAppearanceOrder(order, third))).toEqual(["Migrate the cache", "Triage imports", "Ship the board"]);
  });
});

describe("the choices", () => {
  it("offers distinct owners by label, the selected one, and Assignment unavailable when needed", () => {
    expect(ownerChoices(fixture, "", me).map((c) => [c.value, c.label])).toEqual([
      [`owner:${dana}`, "Member user-dana-00"],
      [`owner:${ravi}`, "Member user-ravi-00"],
      [`owner:${me}`, "You"],
      ["missing", "Assignment unavailable"],
    ]);
    const assigned = fixture.filter((task) => task.assignee_user_id);
    expect(ownerChoices(assigned, "owner:user-gone", me).map((c) => c.value)).toEqual([
      `owner:${dana}`, "owner:user-gone", `owner:${ravi}`, `owner:${me}`,
    ]);
    expect(ownerChoices(assigned, "missing", me).at(-1)!.value).toBe("missing");
  });

  it("offers the distinct repository keys sorted, with the selected one", () => {
    expect(repositoryChoices(fixture, "")).toEqual(["api", "infra", "web"]);
    expect(repositoryChoices(fixture, "gone")).toEqual(["api", "gone", "infra", "web"]);
  });
});

describe("a row's accessible name", () => {
  it.each([
    [fixture[0]!, undefined, "Open task: Fix the login flow. In progress. You. web."],
    [fixture[1]!, undefined, "Open task: Write release notes. To do. Member user-dana-00. No repositories linked."],
    [fixture[2]!, undefined, "Open task: Migrate the cache. Blocked. Member user-ravi-00. api, infra, web. Waiting on infra."],
    [fixture[3]!, "failed", "Open task: Triage imports. To do. Assignment unavailable. api. Feedback needs retry."],
    [fixture[0]!, "pending", "Open task: Fix the login flow. In progress. You. web. Feedback waiting to sync."],
  ] as const)("%#", (task, pending, name) => {
    expect(rowName(task, me, attention(task, pending))).toBe(name);
  });
});

describe("the index", () => {
  const view = (tasks: TaskItem[], extra: Partial<ClientView> = {}): ClientView =>
    ({ ...initialView(), connection: "online", workspace_id: "w", user_id: me, tasks, ...extra });

  // Types into the search; the rows follow once the key has been painted.
  async function search(text: string) {
    await act(async () => {
      fireEvent.input(screen.getByLabelText("Search tasks"), { target: { value: text } });
      await passPaint();
    });
  }

  function mount(props: Partial<Parameters<typeof TaskIndex>[0]> = {}) {
    const opened: string[] = [];
    const all = {
      view: view(fixture), shown: true, starting: false, canCreate: true, returnToken: 0,
      onOpen: (id: string) => opened.push(id), onNewTask: () => {}, onGroups: () => {}, ...props,
    };
    const result = render(<TaskIndex {...all} />);
    return { ...result, opened, rerenderWith: (next: Partial<typeof all>) => result.rerender(<TaskIndex {...all} {...next} />) };
  }

  const results = () => screen.getByRole("region", { name: "Task results" });

  it("counts, narrows with the live count, clears, and resets the scroll on every change", async () => {
    mount();
    expect(screen.getByRole("button", { name: "All tasks" }).textContent).toBe("All tasks 5");
    expect(screen.getByRole("button", { name: "My tasks" }).textContent).toBe("My tasks 2");
    expect(results().querySelector(".results-count")!.textContent).toBe("5 tasks");
    results().scrollTop = 120;
    await search("board");
    expect(results().scrollTop).toBe(0);
    expect(results().querySelector(".results-count")!.textContent).toBe("1 task of 5");
    act(() => screen.getByRole("button", { name: "Clear filters" }).click());
    expect(results().querySelector(".results-count")!.textContent).toBe("5 tasks");
  });

  it("shows the blocked reason on blocked rows and the resume card after opening", () => {
    const { opened } = mount();
    fireEvent.change(screen.getByLabelText("Status"), { target: { value: "blocked" } });
    const rows = within(screen.getByRole("list", { name: "Tasks" })).getAllByRole("button");
    expect(rows.map((row) => row.getAttribute("aria-label")!.endsWith("Waiting on infra."))).toEqual([true]);
    act(() => rows[0]!.click());
    expect(opened).toEqual(["c3333333-0000"]);
    expect(screen.getByRole("button", { name: "Resume Migrate the cache" })).not.toBeNull();
  });

  it("shows the empty states with their way back", async () => {
    const none = mount({ view: view([]) });
    expect(screen.getByRole("heading", { name: "Create your first task" })).not.toBeNull();
    none.unmount();

    mount({ view: view(fixture.filter((task) => task.assignee_user_id !== me)) });
    act(() => screen.getByRole("button", { name: "My tasks" }).click());
    expect(screen.getByRole("heading", { name: "Nothing assigned to you yet" })).not.toBeNull();
    act(() => screen.getByRole("button", { name: "Show all tasks" }).click());
    expect(screen.getByRole("button", { name: "All tasks" }).getAttribute("aria-pressed")).toBe("true");
    await search("nothing like this");
    expect(screen.getByRole("heading", { name: "No matching tasks" })).not.toBeNull();
    cleanup();

    mount({ view: view(fixture, { user_id: null }) });
    const mine = screen.getByRole("button", { name: "My tasks" }) as HTMLButtonElement;
    expect(mine.disabled).toBe(true);
    expect(mine.title).toBe("Your account is unavailable");
  });

  describe("its first render", () => {
    const tasks = (count: number): TaskItem[] => Array.from({ length: count }, (_, i) => ({
      id: `f${String(i).padStart(4, "0")}-0000`, title: `Task ${i}`, status: "todo", repository_keys: [`repo-${count - i}`],
      assignee_user_id: `user-${String(count - i).padStart(3, "0")}`,
    }));
    const rows = () => [...screen.getByRole("list", { name: "Tasks" }).querySelectorAll<HTMLElement>(".task-row-item")];
    const places = () => rows().map((row) => Number(row.getAttribute("aria-posinset")));
    const options = (name: string) => [...(screen.getByLabelText(name) as HTMLSelectElement).options].map((o) => o.value);
    const screenRows = Math.ceil(innerHeight / 55);

    // A row's height as the style sheet lays it out, which the test's page does not; and the reads
    // of any other element's (each lays the page out at once, in a page that lays out).
    let heights = 0;
    let otherHeights = 0;
    beforeEach(() => {
      heights = 0;
      otherHeights = 0;
      const real = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
      vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
        if (!this.classList.contains("task-row-item")) {
          otherHeights++;
          return real.get!.call(this) as number;
        }
        heights++;
        return 55;
      });
    });
    afterEach(() => {
      vi.restoreAllMocks();
    });

    it.each([
      ["a list in flow", 100, false],
      ["a windowed list", 600, true],
    ] as const)("%s: draws the first screen's rows, then the rest once that screen is shown", async (_name, count, windowed) => {
      let names: string[] = [];
      names = await componentsRendered(() => mount({ view: view(tasks(count)) }));
      // One render of the rows, no measurement (the search's box neither), and the first screen's
      // rows from the first.
      expect(names.filter((name) => name === "TaskRows")).toEqual(["TaskRows"]);
      expect(heights).toBe(0);
      expect(otherHeights).toBe(0);
      expect(places()).toEqual(Array.from({ length: screenRows }, (_, i) => i + 1));
      // The list is as tall as with every row, so the scroll bar does not move when they come.
      const list = screen.getByRole("list", { name: "Tasks" });
      expect(windowed ? list.style.height : list.style.minHeight).toBe(`${count * 55}px`);
      // Every choice is offered at once; their order comes with the rest.
      const owners = tasks(count).map((task) => `owner:${task.assignee_user_id}`);
      expect(options("Owner")).toEqual(["", ...owners]);

      await act(() => passShown());
      expect(places().length).toBe(windowed ? places().length : count);
      if (windowed) expect(places().length).toBeGreaterThan(screenRows);
      expect(list.style.minHeight).toBe("");
      expect(heights).toBe(windowed ? 1 : 0);
      expect(options("Owner")).toEqual(["", ...[...owners].sort()]);
      expect(options("Repository")).toEqual(["", ...tasks(count).map((task) => task.repository_keys![0]!)
        .sort((a, b) => a.localeCompare(b))]);
    });

    it("follows a scroll before that screen is shown", async () => {
      mount({ view: view(tasks(600)) });
      results().scrollTop = 300 * 55;
      await act(async () => {
        fireEvent.scroll(results());
      });
      expect(places()).toEqual(Array.from({ length: screenRows }, (_, i) => 301 + i));
    });
  });

  it("keeps its filters while hidden and, shown again, focuses the last opened row when asked", () => {
    const index = mount();
    fireEvent.change(screen.getByLabelText("Repository"), { target: { value: "api" } });
    const row = within(screen.getByRole("list", { name: "Tasks" })).getAllByRole("button")[1]!;
    act(() => row.click());
    index.rerenderWith({ shown: false });
    index.rerenderWith({ shown: true, returnToken: 1 });
    expect((screen.getByLabelText("Repository") as HTMLSelectElement).value).toBe("api");
    expect(document.activeElement!.getAttribute("aria-label")).toMatch(/^Open task: Triage imports\./);
    index.rerenderWith({ shown: false, returnToken: 1 });
    index.rerenderWith({ shown: true, returnToken: 1 });
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Tasks" }));
  });

  describe("a long list", () => {
    const many: TaskItem[] = Array.from({ length: 600 }, (_, i) => ({
      id: `t${String(i).padStart(4, "0")}-0000`, title: `Task ${i}`, status: "todo", repository_keys: ["api"],
    }));
    const list = () => screen.getByRole("list", { name: "Tasks" });
    const shown = () => [...list().querySelectorAll<HTMLElement>(".task-row-item")];
    const titleOf = (row: HTMLElement) => row.querySelector(".task-row-title")!.textContent;
    const rowOf = (title: string) => shown().find((row) => titleOf(row) === title);
    // Each scroll leaves the rendered rows in the list's order.
    const scrollTo = async (offset: number) => {
      results().scrollTop = offset;
      await act(async () => {
        fireEvent.scroll(results());
      });
      const places = shown().map((row) => Number(row.getAttribute("aria-posinset")));
      expect(places).toEqual([...places].sort((a, b) => a - b));
    };

    it("renders the rows near the viewport in their places, and follows the scroll", async () => {
      mount({ view: view(many) });
      expect(results().querySelector(".results-count")!.textContent).toBe("600 tasks");
      expect(shown().length).toBeLessThan(100);
      expect(shown().map((row) => row.getAttribute("aria-posinset")).slice(0, 2)).toEqual(["1", "2"]);
      expect(new Set(shown().map((row) => row.getAttribute("aria-setsize")))).toEqual(new Set(["600"]));
      // The list keeps every row's height, and each rendered row sits at its own place in it.
      const placed = () => {
        expect(list().style.height).toBe(`${600 * 55}px`);
        for (const row of shown()) expect(row.style.top).toBe(`${(Number(row.getAttribute("aria-posinset")) - 1) * 55}px`);
      };
      placed();

      await scrollTo(599 * 55);
      expect(titleOf(shown().at(-1)!)).toBe("Task 599");
      expect(rowOf("Task 0")).toBeUndefined();
      expect(shown().at(-1)!.getAttribute("aria-posinset")).toBe("600");
      await scrollTo(300 * 55);
      expect(rowOf("Task 300")).toBeDefined();
      placed();
      for (let offset = 299 * 55; offset >= 0; offset -= 23 * 55) await scrollTo(offset);
      expect(rowOf("Task 0")).toBeDefined();
    });

    it("keeps the focused row and the last opened row wherever the list is scrolled", async () => {
      const index = mount({ view: view(many) });
      act(() => rowOf("Task 2")!.querySelector<HTMLElement>("button")!.focus());
      await scrollTo(590 * 55);
      expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^Open task: Task 2\./);
      expect(rowOf("Task 599")).toBeDefined();

      await scrollTo(0);
      act(() => rowOf("Task 3")!.querySelector<HTMLElement>("button")!.click());
      act(() => (document.activeElement as HTMLElement).blur());
      await scrollTo(590 * 55);
      expect(rowOf("Task 3")).toBeDefined();
      index.rerenderWith({ shown: false });
      index.rerenderWith({ shown: true, returnToken: 1 });
      expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^Open task: Task 3\./);
    });

    it("keeps the rows in order through a search, a scroll and a return", async () => {
      const index = mount({ view: view(many) });
      await scrollTo(599 * 55);
      await scrollTo(0);
      fireEvent.input(screen.getByLabelText("Search tasks"), { target: { value: "Task 287" } });
      fireEvent.input(screen.getByLabelText("Search tasks"), { target: { value: "" } });
      await scrollTo(250 * 55);
      act(() => rowOf("Task 260")!.querySelector<HTMLElement>("button")!.focus());
      act(() => rowOf("Task 260")!.querySelector<HTMLElement>("button")!.click());
      index.rerenderWith({ shown: false });
      index.rerenderWith({ shown: true, returnToken: 1 });
      await scrollTo(252 * 55);
      await scrollTo(270 * 55);
      await scrollTo(100 * 55);
    });

    it("moves focus a row at a time with Down and Up, past the rows rendered, and stops at the ends", async () => {
      mount({ view: view(many) });
      const focusedTitle = () => document.activeElement?.closest(".task-row-item")?.querySelector(".task-row-title")?.textContent;
      const press = async (key: string, extra: Record<string, boolean> = {}) => {
        const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...extra });
        await act(async () => void document.activeElement!.dispatchEvent(event));
        return event.defaultPrevented;
      };
      act(() => rowOf("Task 0")!.querySelector<HTMLElement>("button")!.focus());
      expect(await press("ArrowUp")).toBe(true);
      expect(focusedTitle()).toBe("Task 0");
      const last = Math.max(...shown().map((row) => Number(row.getAttribute("aria-posinset"))));
      for (let i = 0; i < last + 2; ++i) expect(await press("ArrowDown")).toBe(true);
      // Beyond the rows rendered at first: each move renders the next row and focuses it.
      expect(focusedTitle()).toBe(`Task ${last + 2}`);
      expect(await press("ArrowUp")).toBe(true);
      expect(focusedTitle()).toBe(`Task ${last + 1}`);
      // With a modifier the key is the page's own.
      expect(await press("ArrowDown", { shiftKey: true })).toBe(false);
      expect(focusedTitle()).toBe(`Task ${last + 1}`);
    });

    it("stops Down at the last row", async () => {
      mount({ view: view(many.slice(0, 3)) });
      act(() => rowOf("Task 1")!.querySelector<HTMLElement>("button")!.focus());
      for (const key of ["ArrowDown", "ArrowDown", "ArrowDown"]) {
        await act(async () => void fireEvent.keyDown(document.activeElement!, { key }));
      }
      expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^Open task: Task 2\./);
    });

    it("finds a task far down the list by its title", async () => {
      mount({ view: view(many) });
      expect(rowOf("Task 555")).toBeUndefined();
      await search("Task 555");
      expect(results().querySelector(".results-count")!.textContent).toBe("1 task of 600");
      expect(rowOf("Task 555")!.getAttribute("aria-posinset")).toBe("1");
    });

    it("lays a list narrowed to a short one out in flow again, the rows it kept among them", async () => {
      mount({ view: view(many) });
      await act(() => passShown());
      expect(list().classList.contains("windowed")).toBe(true);
      expect(rowOf("Task 1")!.style.top).toBe("55px");
      // Task 1 and Task 10 … 199: short enough to render whole.
      await search("Task 1");
      expect(shown().length).toBe(111);
      expect(list().classList.contains("windowed")).toBe(false);
      expect(list().style.height).toBe("");
      expect(shown().filter((row) => row.style.top !== "").map(titleOf)).toEqual([]);
    });
  });
});
