// A component of a chunk that loads after the first screen, drawn as nothing until its code is there.
import { Suspense, useEffect, useState, type Attributes, type ComponentType, type LazyExoticComponent } from "react";

export function suspended<P>(Lazy: LazyExoticComponent<ComponentType<P>>) {
  return function Suspended(props: P) {
    return (
      <Suspense fallback={null}>
        <Lazy {...(props as P & Attributes)} />
      </Suspense>
    );
  };
}

/**
 * A chunk of components loaded once, on `preload` or on the first draw of one of them; until it is there its
 * components draw nothing. No Suspense boundary is involved: React holds a boundary's content back until
 * 300 ms after it showed the fallback, so a screen opened while (or after) its code was loading would stay
 * blank that long for nothing. A failed load reaches the nearest error boundary, and the next draw tries again.
 */
export function lazyChunk<M>(load: () => Promise<M>) {
  let loaded: M | null = null;
  let loading: Promise<M> | null = null;
  const get = () =>
    (loading ??= load().then(
      (module) => (loaded = module),
      (error: unknown) => {
        loading = null;
        throw error;
      },
    ));
  return {
    preload: (): void => void get().catch(() => undefined),
    component<P>(pick: (module: M) => ComponentType<P>) {
      return function ChunkComponent(props: P) {
        const [Ready, setReady] = useState<ComponentType<P> | null>(() => (loaded === null ? null : pick(loaded)));
        useEffect(() => {
          if (Ready !== null) return;
          let live = true;
          get().then(
            (module) => live && setReady(() => pick(module)),
            (error: unknown) =>
              live &&
              setReady(() => {
                throw error;
              }),
          );
          return () => {
            live = false;
          };
        }, [Ready]);
        return Ready === null ? null : <Ready {...(props as P & Attributes)} />;
      };
    },
  };
}
