// Window attention: a task that starts to wait for the person (a permission or a question) while the
// main window is out of sight brings the window back and asks the desktop to mark it; once nothing
// waits any more, the mark goes.
import { isDesktop, windowOperation } from "../../../lib/ipc";
import { traceUiNote } from "../../../lib/wrappers";
import { windowAway } from "./os-notify";

export const ATTENTION_FAILED = "Не удалось попросить внимания к окну";

/** One open wait of a task. */
export interface AttentionWait {
  kind: "permission" | "question";
  chatId: string;
  callId: string;
  /** The question's step (0 for a permission): a second question of one call is a new wait. */
  step: number;
  /** The task was started from the floating panel, which shows its waits itself. */
  fromPanel: boolean;
  /** The task came from the phone, where the person answers it. */
  fromPhone: boolean;
}

/** What the rule needs of the window. */
export interface AttentionWindow {
  /** The person is not looking at it: hidden, minimised or not focused. */
  away(): boolean;
  visible(): Promise<boolean>;
  show(): Promise<unknown>;
  unminimize(): Promise<unknown>;
  request(): Promise<unknown>;
  clear(): Promise<unknown>;
  log(message: string): void;
}

const waitKey = (wait: AttentionWait) => `${wait.kind}\u0000${wait.chatId}\u0000${wait.callId}\u0000${wait.step}`;

export class WindowAttention {
  private known = new Set<string>();
  private requested = false;
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly window: AttentionWindow) {}

  /** Called with every wait open now; acts on the ones not seen before. */
  update(waits: AttentionWait[]): void {
    const fresh = waits.filter((wait) => !this.known.has(waitKey(wait)));
    this.known = new Set(waits.map(waitKey));
    if (waits.length === 0) {
      if (!this.requested) return;
      this.requested = false;
      this.run(() => this.window.clear());
      return;
    }
    if (fresh.length === 0 || !this.window.away()) return;
    const mayShow = fresh.some((wait) => !wait.fromPanel && !wait.fromPhone);
    this.requested = true;
    this.run(async () => {
      if (mayShow && !(await this.window.visible())) await this.window.show();
      await this.window.unminimize();
      await this.window.request();
    });
  }

  /** Steps run one after another, so a clear never overtakes the request it undoes. */
  private run(step: () => Promise<unknown>): void {
    this.chain = this.chain.then(step).then(
      () => undefined,
      (error: unknown) => this.window.log(`${ATTENTION_FAILED}: ${error instanceof Error ? error.message : String(error)}`),
    );
  }
}

/** The main window as the shell sees it; outside the shell nothing is asked. */
export function shellAttentionWindow(): AttentionWindow | null {
  if (!isDesktop()) return null;
  return {
    away: () => windowAway(),
    visible: () => windowOperation<boolean>("is_visible"),
    show: () => windowOperation("show"),
    unminimize: () => windowOperation("unminimize"),
    request: () => windowOperation("request_attention"),
    clear: () => windowOperation("clear_attention"),
    log: (message) => {
      console.warn(message);
      traceUiNote(message);
    },
  };
}
