// The video component's installation progress under its task's card, from the core's events.
import { act, cleanup, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { renderInPage } from "../../common/render";
import { VIDEO_SETUP_PROGRESS, VideoSetupLine, useVideoSetupProgress } from "./video-setup";

let remove: (() => void) | null = null;
afterEach(() => {
  cleanup();
  remove?.();
  remove = null;
});

function Probe({ taskId, active }: { taskId: string; active: boolean }) {
  const progress = useVideoSetupProgress(taskId, active);
  return progress === null ? <span>нет</span> : <VideoSetupLine progress={progress} />;
}

describe("video setup progress", () => {
  it("shows its own task's latest step and ignores other tasks", () => {
    const fake = new FakeIpc();
    remove = installFakeIpc(fake);
    renderInPage(<Probe taskId="t1" active />);
    expect(screen.getByText("нет")).toBeTruthy();
    act(() => fake.deliver(VIDEO_SETUP_PROGRESS, { taskId: "t1", stage: "download", received: 3_145_728, total: 31_457_280 }));
    expect(screen.getByText("Компонент для видео: скачано 3.0 из 30.0 МБ")).toBeTruthy();
    act(() => fake.deliver(VIDEO_SETUP_PROGRESS, { taskId: "t2", stage: "browser", received: 0, total: null }));
    expect(screen.getByText("Компонент для видео: скачано 3.0 из 30.0 МБ")).toBeTruthy();
    act(() => fake.deliver(VIDEO_SETUP_PROGRESS, { taskId: "t1", stage: "packages", received: 0, total: null }));
    expect(screen.getByText("Компонент для видео: ставлю пакеты рендера")).toBeTruthy();
  });

  it("a download of unknown length and an ended task", () => {
    const fake = new FakeIpc();
    remove = installFakeIpc(fake);
    const view = renderInPage(<Probe taskId="t1" active />);
    act(() => fake.deliver(VIDEO_SETUP_PROGRESS, { taskId: "t1", stage: "download", received: 1_048_576, total: null }));
    expect(screen.getByText("Компонент для видео: скачано 1.0 МБ")).toBeTruthy();
    view.rerender(<Probe taskId="t1" active={false} />);
    expect(screen.getByText("нет")).toBeTruthy();
  });
});
