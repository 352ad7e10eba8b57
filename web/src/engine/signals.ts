// Cancellation helpers of the engine: the stop error, cancellable sleeps and signals tied to others.

/** Raised when the task was stopped; ends the loop without turning into a failure. */
export class StopError extends Error {
  constructor(message = "Выполнение остановлено пользователем") {
    super(message);
    this.name = "StopError";
  }
}

export const isStopError = (error: unknown): error is StopError => error instanceof StopError;

/** Resolves after `ms`, or rejects with the stop error as soon as the signal fires. */
export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new StopError());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(new StopError());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

/** A controller that also aborts when any of the given signals does; `dispose` detaches it. */
export function linkedController(...signals: AbortSignal[]): { controller: AbortController; dispose(): void } {
  const controller = new AbortController();
  const abort = () => controller.abort();
  for (const signal of signals) {
    if (signal.aborted) controller.abort();
    else signal.addEventListener("abort", abort, { once: true });
  }
  return {
    controller,
    dispose: () => {
      for (const signal of signals) signal.removeEventListener("abort", abort);
    },
  };
}

/**
 * The promise's outcome, or `onAbort()`'s once the signal fires first (a throw or rejected promise there
 * rejects); the promise itself runs on. Without `onAbort` the stop error is the answer.
 */
export function raceAbort<T>(promise: Promise<T>, signal: AbortSignal, onAbort: () => T | Promise<T> = stopped): Promise<T> {
  const settle = (): Promise<T> => {
    try {
      return Promise.resolve(onAbort());
    } catch (error: unknown) {
      return Promise.reject(error);
    }
  };
  if (signal.aborted) return settle();
  return new Promise<T>((resolve, reject) => {
    const abort = () => resolve(settle());
    signal.addEventListener("abort", abort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener("abort", abort);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener("abort", abort);
        reject(error);
      },
    );
  });
}

function stopped(): never {
  throw new StopError();
}
