// SPDX-License-Identifier: MIT
// A minimal ERC-20 token for the anvil tests: its runtime code is put at the USDT and
// USDC mainnet addresses with anvil_setCode. Balances live in storage slot 0's mapping,
// so a test can set one with anvil_setStorageAt at keccak256(pad32(owner) ++ pad32(0)).
pragma solidity 0.8.24;

contract Token {
    mapping(address => uint256) public balanceOf;

    event Transfer(address indexed from, address indexed to, uint256 value);

    function decimals() external pure returns (uint8) {
        return 6;
    }

    function transfer(address to, uint256 value) external returns (bool) {
        uint256 balance = balanceOf[msg.sender];
        require(balance >= value, "ERC20: transfer amount exceeds balance");
        unchecked {
            balanceOf[msg.sender] = balance - value;
        }
        balanceOf[to] += value;
        emit Transfer(msg.sender, to, value);
        return true;
    }
}
