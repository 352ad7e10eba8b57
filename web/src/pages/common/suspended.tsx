// A component of a chunk that loads after the first screen, drawn as nothing until its code is there.
import { Suspense, type Attributes, type ComponentType, type LazyExoticComponent } from "react";

export function suspended<P>(Lazy: LazyExoticComponent<ComponentType<P>>) {
  return function Suspended(props: P) {
    return (
      <Suspense fallback={null}>
        <Lazy {...(props as P & Attributes)} />
      </Suspense>
    );
  };
}
