// Waiting for the page's next frame to be drawn.

/**
 * Resolves once the page has drawn its next frame: in the first task after that frame's animation
 * callbacks. Work that would hold up a frame that the page has just made ready (reading a large
 * reply, say) awaits it. Where the page draws no frames (hidden, or no animation callbacks at all)
 * it resolves after a task, so that nothing waits for a frame that never comes.
 */
export function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') {
      setTimeout(resolve, 0)
      return
    }
    requestAnimationFrame(() => setTimeout(resolve, 0))
  })
}

/**
 * Runs `steps` one per task once the page has drawn its next frame: work made ahead for later
 * (filter texts, sort keys) that must neither hold up that frame nor block the page for long. The
 * steps stop as soon as `wanted()` no longer holds (a newer reply replaced the one they are for).
 */
export function inTasksAfterNextPaint(steps: readonly (() => void)[], wanted: () => boolean = () => true): void {
  const step = (at: number) => {
    if (at >= steps.length || !wanted()) return
    steps[at]!()
    setTimeout(() => step(at + 1), 0)
  }
  void afterNextPaint().then(() => step(0))
}
