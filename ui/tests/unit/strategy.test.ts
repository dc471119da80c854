import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defaultBypassConfig } from '@/lib/engine'
import { useBypassStore } from '@/stores/bypass'
import StrategyRow from '@/components/StrategyRow.vue'
import { deferred, engineBridge, FakeBridge } from './fake-bridge'

const radio = (row: ReturnType<typeof mount>, name: string) =>
  row.findAll('[role=radio]').find((r) => r.find('span').text() === name)!
/** The text the row's read-only description points at, or null when it has none. */
const why = (row: ReturnType<typeof mount>) => {
  const id = row.attributes('aria-describedby')
  return id === undefined ? null : row.find(`[id="${id}"]`).text()
}
const stored = () => JSON.parse(localStorage.getItem('halvane.bypass.config') ?? 'null')

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => FakeBridge.uninstall())

describe('StrategyRow', () => {
  it('offers auto first, then the fixed ways, and checks the stored one', () => {
    localStorage.setItem('halvane.bypass.config', '{"strategy": "fixed"}')
    const row = mount(StrategyRow)
    const radios = row.findAll('[role=radio]')
    expect(radios.map((r) => r.find('span').text())).toEqual([
      'auto', 'sni-middle', 'sni-start', 'fixed', 'tls-record', 'oob', 'disorder', 'decoy',
    ])
    expect(radios.map((r) => r.attributes('aria-checked'))).toEqual([
      'false', 'false', 'false', 'true', 'false', 'false', 'false', 'false',
    ])
    expect(radios[0]!.text()).toContain('PICK IF UNSURE')
    expect(radios.slice(1).some((r) => r.text().includes('UNSURE'))).toBe(false)
    expect(why(row)).toBeNull()
  })

  it('a pick updates and persists the config', async () => {
    const bypass = useBypassStore()
    const row = mount(StrategyRow)
    await radio(row, 'tls-record').trigger('click')
    expect(bypass.config.strategy).toBe('tls-record')
    expect(stored()).toEqual({ ...defaultBypassConfig, strategy: 'tls-record' })
    expect(radio(row, 'tls-record').attributes('aria-checked')).toBe('true')
  })

  it('is read-only from the start request on, and sends the strategy chosen before', async () => {
    const bridge = engineBridge()
    const started = deferred<string>()
    bridge.on('bypass_start', () => started.promise).install()
    const bypass = useBypassStore()
    const row = mount(StrategyRow)
    await radio(row, 'tls-record').trigger('click')

    const starting = bypass.start()
    await row.vm.$nextTick()
    for (const state of ['starting', 'running']) {
      const radios = row.findAll('[role=radio]')
      expect(radios.every((r) => r.attributes('disabled') !== undefined), state).toBe(true)
      expect(why(row), state).toBe('set at start — stop the bypass to change it')
      expect(row.attributes('tabindex'), state).toBe('0')
      await radio(row, 'auto').trigger('click')
      expect(bypass.config.strategy, state).toBe('tls-record')
      if (state === 'starting') {
        started.resolve('127.0.0.1:18080')
        expect(await starting).toBe(true)
        await row.vm.$nextTick()
      }
    }
    expect(bridge.calls.find((c) => c.command === 'bypass_start')!.args).toEqual({
      config: { ...defaultBypassConfig, strategy: 'tls-record' },
    })
    expect(stored().strategy).toBe('tls-record')

    await bypass.stop()
    await row.vm.$nextTick()
    expect([why(row), row.attributes('tabindex')]).toEqual([null, undefined])
    await radio(row, 'sni-start').trigger('click')
    expect(bypass.config.strategy).toBe('sni-start')
    bypass.dispose()
  })
})
