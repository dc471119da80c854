import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defaultBypassConfig, useBypassStore } from '@/stores/bypass'
import StrategyRow from '@/components/StrategyRow.vue'
import { deferred, engineBridge, FakeBridge } from './fake-bridge'

const stored = () => JSON.parse(localStorage.getItem('halvane.bypass.config') ?? 'null')

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => FakeBridge.uninstall())

describe('StrategyRow', () => {
  it('offers the four strategies and checks the stored one', () => {
    localStorage.setItem('halvane.bypass.config', '{"strategy": "fixed"}')
    const row = mount(StrategyRow)
    const radios = row.findAll('[role=radio]')
    expect(radios.map((r) => r.find('span').text())).toEqual(['sni-middle', 'sni-start', 'fixed', 'tls-record'])
    expect(radios.map((r) => r.attributes('aria-checked'))).toEqual(['false', 'false', 'true', 'false'])
  })

  it('a pick updates and persists the config', async () => {
    const bypass = useBypassStore()
    const row = mount(StrategyRow)
    await row.findAll('[role=radio]')[3]!.trigger('click')
    expect(bypass.config.strategy).toBe('tls-record')
    expect(stored()).toEqual({ ...defaultBypassConfig, strategy: 'tls-record' })
    expect(row.findAll('[role=radio]')[3]!.attributes('aria-checked')).toBe('true')
  })

  it('is read-only from the start request on, and sends the strategy chosen before', async () => {
    const bridge = engineBridge()
    const started = deferred<string>()
    bridge.on('bypass_start', () => started.promise).install()
    const bypass = useBypassStore()
    const row = mount(StrategyRow)
    await row.findAll('[role=radio]')[3]!.trigger('click')

    const starting = bypass.start()
    await row.vm.$nextTick()
    for (const state of ['starting', 'running']) {
      const radios = row.findAll('[role=radio]')
      expect(radios.every((r) => r.attributes('disabled') !== undefined), state).toBe(true)
      await radios[0]!.trigger('click')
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
    await row.findAll('[role=radio]')[1]!.trigger('click')
    expect(bypass.config.strategy).toBe('sni-start')
    bypass.dispose()
  })
})
