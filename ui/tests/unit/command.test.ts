import { describe, expect, it } from 'vitest'
import { useCommand } from '@/composables/command'
import { deferred } from './fake-bridge'

/** A command whose every read waits for the test to answer it, by its number (0 first). */
function controlled(initial = 'initial') {
  const answers: ReturnType<typeof deferred<string>>[] = []
  const command = useCommand(
    () => {
      const d = deferred<string>()
      answers.push(d)
      return d.promise
    },
    initial,
  )
  const state = () => ({
    value: command.value.value,
    error: command.error.value,
    pending: command.pending.value,
    loaded: command.loaded.value,
  })
  return { command, answers, state }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('a command read twice at once', () => {
  type Step = [read: number, outcome: 'ok' | 'fail']
  const cases: { name: string; steps: Step[]; value: string; error: string | null; taken: boolean[] }[] = [
    { name: 'the newer answers first, the older after', steps: [[1, 'ok'], [0, 'ok']], value: 'answer 1', error: null, taken: [false, true] },
    { name: 'the older fails after the newer answered', steps: [[1, 'ok'], [0, 'fail']], value: 'answer 1', error: null, taken: [false, true] },
    { name: 'the older answers after the newer failed', steps: [[1, 'fail'], [0, 'ok']], value: 'initial', error: 'failure 1', taken: [false, false] },
    { name: 'the older answers before the newer', steps: [[0, 'ok'], [1, 'ok']], value: 'answer 1', error: null, taken: [false, true] },
    { name: 'the older answers first, the newer fails', steps: [[0, 'ok'], [1, 'fail']], value: 'initial', error: 'failure 1', taken: [false, false] },
  ]

  it.each(cases)('$name: only the newer read writes', async ({ steps, value, error, taken }) => {
    const { command, answers, state } = controlled()
    const reads = [command.reload(), command.reload()]
    expect(answers).toHaveLength(2)
    for (const [i, [read, outcome]] of steps.entries()) {
      if (outcome === 'ok') answers[read]!.resolve(`answer ${read}`)
      else answers[read]!.reject(`failure ${read}`)
      await flush()
      // Busy until the newer read has ended, whichever ends first.
      const newerEnded = steps.slice(0, i + 1).some(([r]) => r === 1)
      expect([state().pending, state().loaded]).toEqual([!newerEnded, newerEnded])
    }
    expect(await Promise.all(reads)).toEqual(taken)
    expect(state()).toEqual({ value, error, pending: false, loaded: true })
  })
})

describe('a command read after a failure', () => {
  it('keeps the last answer with the failure text, and a good read clears the text', async () => {
    const { command, answers, state } = controlled()
    let read = command.reload()
    answers[0]!.resolve('first')
    expect(await read).toBe(true)

    read = command.reload()
    answers[1]!.reject(new Error('cannot read: disk gone'))
    expect(await read).toBe(false)
    expect(state()).toEqual({ value: 'first', error: 'cannot read: disk gone', pending: false, loaded: true })

    read = command.reload()
    expect(state()).toMatchObject({ pending: true, error: 'cannot read: disk gone' })
    answers[2]!.resolve('second')
    expect(await read).toBe(true)
    expect(state()).toEqual({ value: 'second', error: null, pending: false, loaded: true })
  })

  it('describes a failure with the text it is given, or keeps it quiet', async () => {
    const texts: (string | null)[] = []
    for (const describe of [undefined, () => null, (f: unknown) => `read: ${String(f)}`]) {
      const command = useCommand(() => Promise.reject('no engine'), 0, { describe })
      await command.reload()
      texts.push(command.error.value)
    }
    expect(texts).toEqual(['no engine', null, 'read: no engine'])
  })

  it('a read the command throws from at once is a failure too', async () => {
    const command = useCommand<number>(() => {
      throw new Error('bad arguments')
    }, 7)
    expect(await command.reload()).toBe(false)
    expect([command.value.value, command.error.value, command.pending.value]).toEqual([7, 'bad arguments', false])
  })
})

describe('a command that is skipped', () => {
  it('asks nothing, counts as read and keeps its value', async () => {
    let asked = 0
    let skip = true
    const command = useCommand(async () => ++asked, 0, { skip: () => skip })
    expect(await command.reload()).toBe(false)
    expect([asked, command.value.value, command.loaded.value, command.pending.value]).toEqual([0, 0, true, false])
    skip = false
    expect(await command.reload()).toBe(true)
    expect([asked, command.value.value]).toEqual([1, 1])
  })
})
